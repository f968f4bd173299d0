// ScriptHost plays the application side of the main engine (and of any headless engine a plugin
// starts) from a script of JSON lines, and writes what it sees as JSON lines. See README.md.
//
// Threads: main thread only. run() drives the main loop while it waits.
#pragma once

#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "host/json_value.h"
#include "platform/engine/engine.h"

namespace vidhost {

class ScriptHost {
 public:
  // `out` receives the JSON lines; `mainEngine` is the engine scripts address as "main".
  ScriptHost(std::shared_ptr<FlutterEngine> mainEngine, std::ostream& out);
  ~ScriptHost();
  ScriptHost(const ScriptHost&) = delete;
  ScriptHost& operator=(const ScriptHost&) = delete;

  // Runs every line of `in`; returns the exit status (0, or 1 after a failed line).
  int run(std::istream& in);

  // Every line written so far.
  const std::vector<Json>& outputs() const { return outputs_; }

  // Called with every output line right after it is written (on the main thread).
  void setObserver(std::function<void(const Json&)> observer) { observer_ = std::move(observer); }

 private:
  struct Failure {
    std::string reason;
  };

  void emit(Json line);
  // Runs one line by its "op", through the table of ops below; each takes the line and its
  // number.
  void execute(const Json& cmd, int lineNo);
  void callOp(const Json& cmd, int lineNo);
  void listenOp(const Json& cmd, int lineNo);  // "listen" and "cancel"
  void callbackOp(const Json& cmd, int lineNo);
  void createViewOp(const Json& cmd, int lineNo);
  void disposeViewOp(const Json& cmd, int lineNo);
  void snapshotOp(const Json& cmd, int lineNo);
  void waitOp(const Json& cmd, int lineNo);
  void expectNoneOp(const Json& cmd, int lineNo);
  void sleepOp(const Json& cmd, int lineNo);
  // Looks the script's saved replies up by name, for toValue and substituteVariables.
  VariableLookup variables() const;
  std::shared_ptr<FlutterEngine> engineFor(const Json& cmd) const;
  std::string engineName(const FlutterEngine& engine) const;
  void send(FlutterEngine& engine, const std::string& channel, const FlutterMethodCall& call,
            std::function<void(std::vector<uint8_t>)> onReply);
  void receive(FlutterEngine& engine, const std::string& channel, std::vector<uint8_t> message,
               FlutterBinaryReply reply);
  // Says on standard error that a call of line `lineNo` goes to a channel without a handler.
  void unhandledChannel(const FlutterEngine& engine, const std::string& channel, int lineNo);
  // Reports the reply to a "create" or "dispose" of view `id`: {"view":id, done:true} or its error.
  void viewReply(int64_t id, const std::vector<uint8_t>& reply, const char* done);
  const FlutterValue* variable(const std::string& name) const;
  int findMatch(const Json& pattern, size_t from) const;

  std::shared_ptr<FlutterEngine> main_;
  std::ostream& out_;
  std::function<void(const Json&)> observer_;
  std::vector<Json> outputs_;
  size_t cursor_ = 0;  // first line after the previous wait's match
  std::map<std::string, FlutterValue> vars_;
  std::set<std::pair<const FlutterEngine*, std::string>> listened_;
  int runToken_ = 0;
  int appToken_ = 0;
};

}  // namespace vidhost
