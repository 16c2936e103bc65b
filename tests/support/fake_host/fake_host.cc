// A stand-in for the host application's side of the host channel, driven by a JSON script named
// by its one argument. It appends "pid <N>" and then every line it receives to the script's
// `log` file, answers `initialize` and `tools/call` as the script says per method or tool, and
// ends at the end of its input or on SIGTERM.
//
// Script: {"log": path, "banner": [lines],
//          "initialize": ANSWER, "tools": {name: ANSWER}, "default": ANSWER}
// ANSWER: {"payload": value, "error": {"code": n, "message": text}, "is_error": bool,
//          "empty_content": bool, "before": [lines], "string_id": bool, "delay_ms": n,
//          "exit_after_read": bool, "write_token": {"path": file, "token": text}, "silent": bool}
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

std::string g_log;

void log_line(const std::string& line) {
  if (g_log.empty()) return;
  const int fd = ::open(g_log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string text = line + "\n";
  [[maybe_unused]] ssize_t n = ::write(fd, text.data(), text.size());
  ::close(fd);
}

void say(const std::string& line) { std::cout << line << "\n" << std::flush; }

json answer_for(const json& script, const std::string& method, const std::string& tool) {
  if (method == "initialize") return script.value("initialize", json::object());
  const json tools = script.value("tools", json::object());
  if (tools.contains(tool)) return tools[tool];
  return script.value("default", json::object());
}

void write_token(const json& spec) {
  const std::string path = spec.value("path", "");
  json doc{{"pavixAiOauth", {{"accessToken", spec.value("token", "")}}}};
  const std::string tmp = path + ".tmp";
  std::ofstream(tmp) << doc.dump();
  std::rename(tmp.c_str(), path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  json script;
  try {
    std::ifstream in(argv[1]);
    std::stringstream text;
    text << in.rdbuf();
    script = json::parse(text.str());
  } catch (...) {
    return 2;
  }
  g_log = script.value("log", "");
  log_line("pid " + std::to_string(::getpid()));
  for (const auto& line : script.value("banner", json::array())) say(line.get<std::string>());

  std::string line;
  while (std::getline(std::cin, line)) {
    log_line(line);
    json request = json::parse(line, nullptr, false);
    if (!request.is_object() || !request.contains("id")) continue;
    const std::string method = request.value("method", "");
    std::string tool;
    if (request.contains("params") && request["params"].is_object()) tool = request["params"].value("name", "");
    const json answer = answer_for(script, method, tool);
    if (answer.value("exit_after_read", false)) return 0;
    if (answer.value("delay_ms", 0) > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(answer.value("delay_ms", 0)));
    if (answer.contains("write_token")) write_token(answer["write_token"]);
    for (const auto& before : answer.value("before", json::array())) say(before.get<std::string>());
    if (answer.value("silent", false)) continue;
    json reply{{"jsonrpc", "2.0"}};
    reply["id"] = answer.value("string_id", false) ? json(request["id"].dump()) : request["id"];
    if (answer.contains("error")) {
      reply["error"] = answer["error"];
    } else if (method == "initialize") {
      reply["result"] = {{"protocolVersion", "2025-03-26"},
                         {"capabilities", json::object()},
                         {"serverInfo", {{"name", "fake-host"}, {"version", "1"}}}};
    } else {
      json result;
      if (answer.value("empty_content", false)) {
        result["content"] = json::array();
      } else {
        result["content"] = json::array(
            {{{"type", "text"}, {"text", answer.value("payload", json{{"ok", true}}).dump()}}});
      }
      result["isError"] = answer.value("is_error", false);
      reply["result"] = result;
    }
    say(reply.dump());
  }
  return 0;
}
