/*
 * Reads a script of JSON objects, one per line, and runs each as an operation against a Flutter
 * engine, writing replies, events and incoming calls as JSON lines. Output goes through emit(),
 * which also keeps each line in outputs_; the waiting operations search that list from cursor_ on.
 * Replies and events arrive through callbacks, so a waiting operation drives the main loop until
 * its condition holds or its time is up. An operation reports failure by throwing ValueError,
 * which run() turns into a "failed" line and exit status 1.
 */
#include "host/script_host.h"

#include <functional>
#include <iostream>
#include <map>

#include "host/png_writer.h"
#include "platform/engine/application.h"
#include "platform/engine/main_loop.h"

namespace vidhost {
namespace {

const auto& methods() {
  return FlutterStandardMethodCodec::sharedInstance();
}

constexpr int kDefaultWaitMs = 10000;
constexpr int kDefaultExpectNoneMs = 500;
// Bounds only a "call" with "save"; other calls do not wait for their reply.
constexpr int kDefaultReplyMs = 10000;

// A missing message becomes JSON null, so the three keys are present in every error and a pattern
// can name any of them.
Json errorJson(const FlutterError& e) {
  return Json{{"code", e.code()},
              {"message", e.message() ? Json(*e.message()) : Json(nullptr)},
              {"details", toJson(e.details())}};
}

// The result refers into `cmd` and is valid only as long as that object lives. A missing key and a
// value of another type fail alike.
const std::string& text(const Json& cmd, const char* key) {
  auto it = cmd.find(key);
  if (it == cmd.end() || !it->is_string())
    throw ValueError(std::string("\"") + key + "\" needs a text");
  return it->get_ref<const std::string&>();
}

int64_t integer(const Json& cmd, const char* key, std::optional<int64_t> fallback = {}) {
  auto it = cmd.find(key);
  if (it == cmd.end()) {
    if (fallback) return *fallback;
    throw ValueError(std::string("\"") + key + "\" needs an integer");
  }
  if (!it->is_number_integer()) throw ValueError(std::string("\"") + key + "\" needs an integer");
  return it->get<int64_t>();
}

// Whole numbers pass too, so 320 comes back as 320.0; as in integer(), a value of the wrong type
// is an error and does not select the fallback.
double number(const Json& cmd, const char* key, double fallback) {
  auto it = cmd.find(key);
  if (it == cmd.end()) return fallback;
  if (!it->is_number()) throw ValueError(std::string("\"") + key + "\" needs a number");
  return it->get<double>();
}

}  // namespace

// The three hooks below are registered outside this object and capture `this`; the destructor has
// to take each of them back.
ScriptHost::ScriptHost(std::shared_ptr<FlutterEngine> mainEngine, std::ostream& out)
    : main_(std::move(mainEngine)), out_(out) {
  FlutterEngine::setApplicationSide([this](FlutterEngine& engine, const std::string& channel,
                                           std::vector<uint8_t> message, FlutterBinaryReply reply) {
    receive(engine, channel, std::move(message), std::move(reply));
  });
  // Reports each engine run, which is how a script learns of a headless engine and the name to put
  // in "engine".
  runToken_ = FlutterEngine::addRunObserver([this](FlutterEngine& engine) {
    emit(Json{{"engine", engineName(engine)},
              {"entrypoint", engine.entrypoint()},
              {"library", engine.libraryURI()}});
  });
  appToken_ = platform::Application::shared().addStateObserver([this](
                                                                   platform::ApplicationState s) {
    emit(Json{{"app", s == platform::ApplicationState::background ? "background" : "foreground"}});
  });
}

// Clears the hooks before the members go, since a message or state change arriving later would
// otherwise call into a destroyed object.
ScriptHost::~ScriptHost() {
  FlutterEngine::setApplicationSide(nullptr);
  FlutterEngine::removeRunObserver(runToken_);
  platform::Application::shared().removeStateObserver(appToken_);
}

// The text is written before `line` is moved into outputs_, and the observer comes last, so it
// gets the stored copy of a line that is already flushed.
void ScriptHost::emit(Json line) {
  out_ << dumpLine(line) << '\n';
  out_.flush();
  outputs_.push_back(std::move(line));
  if (observer_) observer_(outputs_.back());
}

// The main engine is recognised by its address and not by its own name, matching the word that
// engineFor() accepts.
std::string ScriptHost::engineName(const FlutterEngine& engine) const {
  return &engine == main_.get() ? std::string("main") : engine.name();
}

// Without "engine" the line goes to the main engine. "main" is tested before the lookup by name,
// so it cannot select another engine; an unknown name ends the script.
std::shared_ptr<FlutterEngine> ScriptHost::engineFor(const Json& cmd) const {
  auto it = cmd.find("engine");
  if (it == cmd.end()) return main_;
  if (!it->is_string()) throw ValueError("\"engine\" needs a text");
  const std::string& name = it->get_ref<const std::string&>();
  if (name == "main") return main_;
  auto engine = FlutterEngine::engineNamed(name);
  if (!engine) throw ValueError("no engine named " + name);
  return engine;
}

// Points into vars_; null means that no reply was saved under this name.
const FlutterValue* ScriptHost::variable(const std::string& name) const {
  auto it = vars_.find(name);
  return it == vars_.end() ? nullptr : &it->second;
}

void ScriptHost::send(FlutterEngine& engine, const std::string& channel,
                      const FlutterMethodCall& call,
                      std::function<void(std::vector<uint8_t>)> onReply) {
  engine.binaryMessenger()->dispatchFromApplication(channel, methods().encodeMethodCall(call),
                                                    std::move(onReply));
}

void ScriptHost::unhandledChannel(const FlutterEngine& engine, const std::string& channel,
                                  int lineNo) {
  std::cerr << "vidhost: line " << lineNo << ": nothing handles the channel \"" << channel
            << "\" on the engine " << engineName(engine) << "\n";
}

// An empty reply holds no envelope to decode, so it is turned into an error first and both cases
// share one path. With id 3 and `done` "created", success prints {"view":3,"created":true}.
void ScriptHost::viewReply(int64_t id, const std::vector<uint8_t>& reply, const char* done) {
  FlutterEnvelope env =
      reply.empty()
          ? FlutterEnvelope(FlutterError::errorWithCode("unsupported", "no platform views"))
          : methods().decodeEnvelope(reply);
  if (auto* e = std::get_if<FlutterError>(&env))
    emit(Json{{"view", id}, {"error", errorJson(*e)}});
  else
    emit(Json{{"view", id}, {done, true}});
}

// Handles what an engine sends to the application. On a channel that a script line has listened
// to, the message is an event envelope; on any other it is read as a method call. Each path
// answers exactly once.
void ScriptHost::receive(FlutterEngine& engine, const std::string& channel,
                         std::vector<uint8_t> message, FlutterBinaryReply reply) {
  // The engine is part of the key: the same channel name on a second engine still counts as
  // carrying method calls until a script line listens there.
  if (listened_.count({&engine, channel})) {
    // An empty message marks the end of the stream and must be caught before decoding.
    if (message.empty()) {
      emit(Json{{"event", channel}, {"end", true}});
    } else {
      FlutterEnvelope env = methods().decodeEnvelope(message);
      if (auto* v = std::get_if<FlutterValue>(&env))
        emit(Json{{"event", channel}, {"value", toJson(*v)}});
      else
        emit(Json{{"event", channel}, {"error", errorJson(std::get<FlutterError>(env))}});
    }
    reply({});
    return;
  }
  std::string error;
  auto call = methods().decodeMethodCall(message, &error);
  if (!call) {
    std::cerr << "vidhost: undecodable message on " << channel << " from " << engineName(engine)
              << ": " << error << "\n";
    emit(Json{{"invoke", channel}, {"engine", engineName(engine)}, {"undecodable", error}});
    reply({});
    return;
  }
  emit(Json{{"invoke", channel},
            {"engine", engineName(engine)},
            {"method", call->method()},
            {"args", toJson(call->arguments())}});
  // The script has no say in the answer: each decoded call succeeds with null, whatever its
  // method.
  reply(methods().encodeSuccessEnvelope(FlutterValue()));
}

// Returns the index of the first match at or after `from`, or -1; with `from` at the end of
// outputs_ nothing is searched.
int ScriptHost::findMatch(const Json& pattern, size_t from) const {
  for (size_t i = from; i < outputs_.size(); ++i)
    if (matches(pattern, outputs_[i])) return static_cast<int>(i);
  return -1;
}

int ScriptHost::run(std::istream& in) {
  std::string raw;
  int lineNo = 0;
  while (std::getline(in, raw)) {
    // Counted before blank and # lines are skipped, so reported numbers agree with the script as
    // an editor shows it.
    ++lineNo;
    size_t start = raw.find_first_not_of(" \t\r");
    if (start == std::string::npos || raw[start] == '#') continue;
    Json cmd;
    try {
      cmd = Json::parse(raw);
      if (!cmd.is_object()) throw ValueError("a line must be a JSON object");
      // "exit" is handled here and is not in the table of execute(); it leaves the loop for the
      // last drain and returns 0.
      if (text(cmd, "op") == "exit") break;
      execute(cmd, lineNo);
    } catch (const Json::exception& e) {
      emit(Json{{"failed", std::string("cannot read the line: ") + e.what()}, {"line", lineNo}});
      std::cerr << "vidhost: line " << lineNo << ": cannot read the line: " << e.what() << "\n";
      return 1;
    } catch (const ValueError& e) {
      emit(Json{{"failed", e.what()}, {"line", lineNo}});
      std::cerr << "vidhost: line " << lineNo << ": " << e.what() << "\n";
      return 1;
    }
    // Lets work queued by this line run before the next line is read.
    platform::MainLoop::drain();
  }
  platform::MainLoop::drain();
  return 0;
}

void ScriptHost::execute(const Json& cmd, int lineNo) {
  using Op = void (ScriptHost::*)(const Json& cmd, int lineNo);
  // "listen" and "cancel" share one method, which reads "op" again to tell which of them to send.
  static const std::map<std::string, Op, std::less<>> ops{
      {"call", &ScriptHost::callOp},
      {"listen", &ScriptHost::listenOp},
      {"cancel", &ScriptHost::listenOp},
      {"callback", &ScriptHost::callbackOp},
      {"createView", &ScriptHost::createViewOp},
      {"disposeView", &ScriptHost::disposeViewOp},
      {"snapshot", &ScriptHost::snapshotOp},
      {"wait", &ScriptHost::waitOp},
      {"expectNone", &ScriptHost::expectNoneOp},
      {"sleep", &ScriptHost::sleepOp},
  };
  const std::string& op = text(cmd, "op");
  auto it = ops.find(op);
  if (it == ops.end()) throw ValueError("unknown op " + op);
  (this->*(it->second))(cmd, lineNo);
}

VariableLookup ScriptHost::variables() const {
  return [this](const std::string& name) { return variable(name); };
}

void ScriptHost::callOp(const Json& cmd, int lineNo) {
  const VariableLookup vars = variables();
  auto engine = engineFor(cmd);
  const std::string& channel = text(cmd, "channel");
  FlutterMethodCall call(text(cmd, "method"),
                         cmd.contains("args") ? toValue(cmd["args"], vars) : FlutterValue());
  Json tag = cmd.contains("tag") ? cmd["tag"] : Json(lineNo);
  std::optional<std::string> save;
  if (cmd.contains("save")) save = text(cmd, "save");
  // Shared with the reply callback, which can run after this method has returned or thrown; a
  // plain local would be gone by then.
  auto done = std::make_shared<bool>(false);
  // An empty reply is an unknown method, or a channel that nothing handles: the line tells the
  // two apart.
  const bool handled = engine->binaryMessenger()->hasHandlerOnChannel(channel);
  if (!handled) unhandledChannel(*engine, channel, lineNo);
  send(*engine, channel, call, [this, tag, save, done, handled](std::vector<uint8_t> reply) {
    Json line{{"reply", tag}};
    FlutterValue result;
    if (reply.empty()) {
      line["notImplemented"] = true;
      if (!handled) line["noHandler"] = true;
    } else {
      FlutterEnvelope env = methods().decodeEnvelope(reply);
      if (auto* v = std::get_if<FlutterValue>(&env)) {
        result = *v;
        line["result"] = toJson(*v);
      } else {
        line["error"] = errorJson(std::get<FlutterError>(env));
      }
    }
    // Stored before `done` is set, so the next script line can use it. After an error or an empty
    // reply the default FlutterValue is stored, replacing any earlier value of that name.
    if (save) vars_[*save] = std::move(result);
    *done = true;
    emit(std::move(line));
  });
  // Only a saved reply is waited for, because later lines may refer to it. Other calls return at
  // once and their reply line can appear among later output.
  if (save) {
    int ms = static_cast<int>(integer(cmd, "timeoutMs", kDefaultReplyMs));
    if (!platform::MainLoop::runUntil([done] { return *done; }, std::chrono::milliseconds(ms)))
      throw ValueError("no reply to " + call.method() + " within " + std::to_string(ms) + " ms");
  }
}

void ScriptHost::listenOp(const Json& cmd, int lineNo) {
  const std::string& op = text(cmd, "op");
  const VariableLookup vars = variables();
  auto engine = engineFor(cmd);
  const std::string& channel = text(cmd, "channel");
  FlutterValue args = cmd.contains("args") ? toValue(cmd["args"], vars) : FlutterValue();
  // Must precede send(): an event sent while the handler is still dealing with "listen" would
  // otherwise be read as a method call. "cancel" leaves the entry in place, so late events are
  // still read as events.
  listened_.insert({engine.get(), channel});
  const bool handled = engine->binaryMessenger()->hasHandlerOnChannel(channel);
  if (!handled) unhandledChannel(*engine, channel, lineNo);
  send(*engine, channel, FlutterMethodCall(op, std::move(args)),
       [this, op, channel, handled](std::vector<uint8_t> reply) {
         if (reply.empty()) {
           Json line{{op, channel}, {"notImplemented", true}};
           if (!handled) line["noHandler"] = true;
           emit(std::move(line));
           return;
         }
         // Success prints nothing; only a refused "listen" or "cancel" leaves a line.
         FlutterEnvelope env = methods().decodeEnvelope(reply);
         if (auto* e = std::get_if<FlutterError>(&env))
           emit(Json{{op, channel}, {"error", errorJson(*e)}});
       });
}

// Only "handle" is required; a missing "name" or "library" is registered as empty text.
void ScriptHost::callbackOp(const Json& cmd, int) {
  FlutterCallbackCache::registerCallback(
      integer(cmd, "handle"),
      FlutterCallbackInformation{cmd.contains("name") ? text(cmd, "name") : "", "",
                                 cmd.contains("library") ? text(cmd, "library") : ""});
}

void ScriptHost::createViewOp(const Json& cmd, int) {
  const VariableLookup vars = variables();
  auto engine = engineFor(cmd);
  int64_t id = integer(cmd, "id");
  FlutterMap create{{"id", FlutterValue::int64(id)},
                    {"viewType", text(cmd, "viewType")},
                    {"width", number(cmd, "width", 320)},
                    {"height", number(cmd, "height", 240)}};
  // The arguments are encoded on their own and travel as bytes under "params", not as a nested
  // map; without "args" the key is left out.
  if (cmd.contains("args"))
    create.set("params",
               FlutterStandardMessageCodec::sharedInstance().encode(toValue(cmd["args"], vars)));
  send(*engine, "flutter/platform_views", FlutterMethodCall("create", std::move(create)),
       [this, id](std::vector<uint8_t> reply) { viewReply(id, reply, "created"); });
}

void ScriptHost::disposeViewOp(const Json& cmd, int) {
  auto engine = engineFor(cmd);
  int64_t id = integer(cmd, "id");
  send(*engine, "flutter/platform_views",
       FlutterMethodCall("dispose", FlutterValue::map({{"id", FlutterValue::int64(id)}})),
       [this, id](std::vector<uint8_t> reply) { viewReply(id, reply, "disposed"); });
}

// Works at once, with no reply to wait for: the view must already exist when this line runs, so a
// script waits for its "created" line first. The output line follows only after the PNG has been
// written.
void ScriptHost::snapshotOp(const Json& cmd, int) {
  auto engine = engineFor(cmd);
  int64_t id = integer(cmd, "id");
  const std::string& path = text(cmd, "path");
  auto view = engine->platformView(id);
  if (!view) throw ValueError("no view with id " + std::to_string(id));
  platform::Image image = view->snapshot();
  std::string error;
  if (!writePng(image, path, &error)) throw ValueError("snapshot: " + error);
  emit(Json{{"snapshot", id}, {"path", path}, {"width", image.width}, {"height", image.height}});
}

void ScriptHost::waitOp(const Json& cmd, int) {
  const VariableLookup vars = variables();
  if (!cmd.contains("match")) throw ValueError("\"match\" is missing");
  // Variables are filled in once, before waiting; a reply saved later does not alter the pattern.
  Json pattern = substituteVariables(cmd["match"], vars);
  std::optional<Json> unless;
  if (cmd.contains("unless")) unless = substituteVariables(cmd["unless"], vars);
  int ms = static_cast<int>(integer(cmd, "timeoutMs", kDefaultWaitMs));
  int found = -1;
  int refused = -1;
  platform::MainLoop::runUntil(
      [&] {
        // Searches again from cursor_ on each check, so a line written before this wait began can
        // satisfy it.
        found = findMatch(pattern, cursor_);
        if (unless) {
          refused = findMatch(*unless, cursor_);
          // The earlier line decides. With "match" at index 4, an "unless" at 3 ends the wait as a
          // failure, while one at 5 is ignored; a line that fits both counts as a match.
          if (refused >= 0 && (found < 0 || refused < found)) return true;
          // Forgets an "unless" that came too late, as the test after the loop takes any index
          // from 0 up as a failure.
          refused = -1;
        }
        return found >= 0;
      },
      std::chrono::milliseconds(ms));
  if (refused >= 0)
    throw ValueError("wait ended by " + dumpLine(outputs_[static_cast<size_t>(refused)]));
  if (found < 0)
    throw ValueError("wait timed out after " + std::to_string(ms) + " ms for " + dumpLine(pattern));
  // Moves past the match and everything before it: after a match at index 4 the next search starts
  // at 5, so lines passed over cannot be matched later.
  cursor_ = static_cast<size_t>(found) + 1;
}

void ScriptHost::expectNoneOp(const Json& cmd, int) {
  const VariableLookup vars = variables();
  if (!cmd.contains("match")) throw ValueError("\"match\" is missing");
  Json pattern = substituteVariables(cmd["match"], vars);
  int ms = static_cast<int>(integer(cmd, "ms", kDefaultExpectNoneMs));
  int found = -1;
  platform::MainLoop::runUntil(
      [&] {
        // Also covers lines already written since the last matched wait, not only those arriving
        // during the pause. cursor_ stays put, so a following wait sees the same lines.
        found = findMatch(pattern, cursor_);
        return found >= 0;
      },
      std::chrono::milliseconds(ms));
  if (found >= 0) throw ValueError("unexpected line " + dumpLine(outputs_[found]));
}

// The condition never holds, so the full time passes while the main loop keeps delivering replies
// and events.
void ScriptHost::sleepOp(const Json& cmd, int) {
  int ms = static_cast<int>(integer(cmd, "ms"));
  platform::MainLoop::runUntil([] { return false; }, std::chrono::milliseconds(ms));
}

}  // namespace vidhost
