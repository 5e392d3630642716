#include "app/run.hpp"

#include <cstdio>
#include <cstdlib>

namespace velmora {

std::expected<void, std::string> run_host(RunParts parts) {
  auto builder = host::make_host_builder();
  builder->add_plugin(host::make_dialog_plugin())
      .add_plugin(host::make_opener_plugin(parts.launcher ? std::move(parts.launcher) : host::system_link_launcher()))
      .add_plugin(parts.port_watch ? std::move(parts.port_watch) : host::make_port_watch_plugin())
      .add_plugin(host::make_desktop_plugin(host::system_desktop_services()))
      .set_command_handler(
          [bodies = std::move(parts.bodies), roots = std::move(parts.roots)](
              const std::shared_ptr<AppHandle>& app, std::string_view name, const nlohmann::json& args,
              AnswerFn answer) { return dispatch_command(bodies, roots, app, name, args, std::move(answer)); });
  if (parts.on_page_loaded) builder->on_page_loaded(std::move(parts.on_page_loaded));

  host::AppContext context;
  context.content = parts.content;
  context.grant = &host::main_window_grant();
  context.icon_rgba = parts.icon_rgba;
  return builder->run(context);
}

void run_with(RunParts parts) {
  if (auto ran = run_host(std::move(parts)); !ran) {
    std::fprintf(stderr, "error while running velmora updater application: %s\n", ran.error().c_str());
    std::exit(EXIT_FAILURE);
  }
}

}  // namespace velmora
