// A library that keeps texts in plain on purpose, to show that the search finds them: one as a
// C string, one short text built in place as a std::string, one whole short C string.
#include <string>

extern "C" __attribute__((visibility("default"))) const char* fixturePath() {
  return "vidplay/player";
}
extern "C" __attribute__((visibility("default"))) std::string fixtureKey() {
  return std::string("playerId");
}
extern "C" __attribute__((visibility("default"))) const char* fixtureWord() {
  return "rate";
}
