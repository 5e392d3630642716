#pragma once
// Runs the WebView2 host on the double of the runtime, for the tests.

#include <algorithm>
#include <expected>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "fake_webview2.hpp"
#include "host/webview2/webview2_builder.hpp"
#include "host/webview2/webview_host.hpp"

namespace velmora::host {
const ContentTable& test_content_table();  // the test pages, generated at build time
}

namespace velmora::testing {
using namespace velmora::host;
using namespace velmora::host::win;

// Runs the host on the double; `scenario` runs once the page has loaded and closes the window
// when done (at once, or later from the message loop).
inline std::expected<void, std::string> run_host(FakeWebView2& fake, std::function<void(WebViewHost&)> scenario,
                                                 CommandHandler commands = {}) {
  auto builder = make_webview2_host_builder([&fake] { return fake.runtime(); });
  builder->add_plugin(make_dialog_plugin()).add_plugin(make_opener_plugin([](const std::string&) {
    return std::expected<void, std::string>();
  }));
  if (commands) builder->set_command_handler(std::move(commands));
  builder->on_page_loaded([scenario](HostWindow& window) { scenario(dynamic_cast<WebViewHost&>(window)); });
  static const std::vector<std::uint8_t> icon(16 * 16 * 4, 0x80);
  AppContext context;
  context.content = &test_content_table();
  context.grant = &main_window_grant();
  context.icon_rgba = icon;
  return builder->run(context);
}

inline std::ptrdiff_t position(const std::vector<std::string>& calls, const std::string& call) {
  const auto it = std::ranges::find(calls, call);
  return it == calls.end() ? -1 : it - calls.begin();
}

// The events one delivery script hands the page, as [name, payload] pairs, and the answer that
// may end it ("" when none does).
struct Delivery {
  nlohmann::json events = nlohmann::json::array();
  std::string answer;
};
inline Delivery delivered(const std::string& script) {
  const std::string head = "window.__VELMORA_IPC__.__events(";
  const std::string answer_head = "window.__VELMORA_IPC__.__answer(";
  Delivery d;
  std::size_t answer_at = script.find(answer_head);
  if (script.starts_with(head)) {
    const std::size_t end = answer_at == std::string::npos ? script.size() - 2 : answer_at - 2;
    d.events = nlohmann::json::parse(script.substr(head.size(), end - head.size()));
  }
  if (answer_at != std::string::npos) d.answer = script.substr(answer_at);
  return d;
}

// The key the bridge script carries, which only the page knows.
inline std::string key_of(const std::wstring& document_script) {
  std::smatch match;
  const std::string script = narrow(document_script);
  if (!std::regex_search(script, match, std::regex("const key = \"([^\"]+)\""))) return {};
  return match[1];
}

}  // namespace velmora::testing
