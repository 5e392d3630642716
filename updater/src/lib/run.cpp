/*
 * Assembles the host from the given parts, routes the page's commands to dispatch_command() and
 * blocks until the host has finished.
 */
#include "lib/run.hpp"

#include <cstdio>
#include <cstdlib>

#include "host/host.hpp"

namespace velmora {

void run_with(RunParts parts) {
  auto builder = host::make_host_builder();
  // The bodies and roots are moved into the handler, so they live as long as it does.
  builder->add_plugin(host::make_dialog_plugin())
      .add_plugin(host::make_opener_plugin(host::system_link_launcher()))
      .set_command_handler(
          [bodies = std::move(parts.bodies), roots = std::move(parts.roots)](
              const std::shared_ptr<AppHandle>& app, std::string_view name, const nlohmann::json& args,
              AnswerFn answer) { return dispatch_command(bodies, roots, app, name, args, std::move(answer)); });
  if (parts.on_page_loaded) builder->on_page_loaded(std::move(parts.on_page_loaded));

  host::AppContext context;
  context.content = parts.content;
  context.grant = &host::main_window_grant();
  context.icon_rgba = parts.icon_rgba;
  if (auto ran = builder->run(context); !ran) {
    std::fprintf(stderr, "error while running velmora updater application: %s\n", ran.error().c_str());
    // std::exit does not unwind the stack, so builder and context are not destroyed on this path.
    std::exit(EXIT_FAILURE);
  }
}

}  // namespace velmora
