#include "lib/dispatcher.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "records/errors.hpp"

namespace velmora {
namespace {

using json = nlohmann::json;

std::string type_word(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "a boolean";
    case json::value_t::string:
      return "a string";
    case json::value_t::array:
      return "an array";
    case json::value_t::object:
      return "an object";
    default:
      return "a number";
  }
}

std::string missing_key(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + ": missing required key \"" + std::string(key) + "\"";
}

std::string wrong_type(std::string_view command, std::string_view key, std::string_view expected, const json& value) {
  return "command " + std::string(command) + ": key \"" + std::string(key) + "\" must be " + std::string(expected) +
         ", not " + type_word(value);
}

const json* find_key(const json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  const auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

std::expected<std::string, std::string> required_string(const json& args, std::string_view command,
                                                        std::string_view key) {
  const json* value = find_key(args, key);
  if (!value) return std::unexpected(missing_key(command, key));
  if (!value->is_string()) return std::unexpected(wrong_type(command, key, "a string", *value));
  return value->get<std::string>();
}

template <typename T>
void answer_with(const AnswerFn& answer, const std::expected<T, FlashError>& result) {
  if (result) {
    answer({true, dump_json(to_json(*result))});
  } else {
    answer({false, dump_json(to_json(result.error()))});
  }
}

class ForwardingSink final : public EventSink {
 public:
  explicit ForwardingSink(AppHandle& app) : app_(app) {}
  void emit(const FlashEvent& event) override { app_.emit(flash_event_name, to_json_text(event)); }

 private:
  AppHandle& app_;
};

// The flash worker: whatever escapes the run becomes a task failure, so the call is
// always answered.
void flash_worker(const CommandBodies& bodies, const ResourceRoots& roots, AppHandle& app, const FlashRequest& request,
                  const AnswerFn& answer) {
  std::expected<FlashOutcome, FlashError> result = std::unexpected(errors::flash_task_failed(""));
  try {
    ForwardingSink sink(app);
    result = bodies.run_flash(roots, sink, request);
  } catch (const std::exception& e) {
    result = std::unexpected(errors::flash_task_failed(e.what()));
  } catch (...) {
    result = std::unexpected(errors::flash_task_failed("the flashing task ended with an unknown exception"));
  }
  answer_with(answer, result);
}

void start_flash(const CommandBodies& bodies, const ResourceRoots& roots, std::shared_ptr<AppHandle> app,
                 FlashRequest request, AnswerFn answer) {
  auto shared_answer = std::make_shared<AnswerFn>(std::move(answer));
  try {
    // Detached: the dispatcher keeps no handle on a flash, and closing the window must not
    // wait for one.
    std::thread([bodies, roots, app = std::move(app), request = std::move(request), shared_answer] {
      flash_worker(bodies, roots, *app, request, *shared_answer);
    }).detach();
  } catch (const std::exception& e) {
    answer_with<FlashOutcome>(*shared_answer, std::unexpected(errors::flash_task_failed(e.what())));
  }
}

}  // namespace

namespace detail {

std::expected<FlashRequest, std::string> read_flash_request(const json& args) {
  constexpr std::string_view command = "flash_device";
  FlashRequest request;
  auto port = required_string(args, command, "port");
  if (!port) return std::unexpected(port.error());
  request.port = std::move(*port);
  auto product = required_string(args, command, "productId");
  if (!product) return std::unexpected(product.error());
  request.productId = std::move(*product);
  if (const json* path = find_key(args, "firmwarePath"); path && !path->is_null()) {
    if (!path->is_string()) {
      return std::unexpected(wrong_type(command, "firmwarePath", "a string or null", *path));
    }
    request.firmwarePath = path->get<std::string>();
  }
  const json* restore = find_key(args, "factoryRestore");
  if (!restore) return std::unexpected(missing_key(command, "factoryRestore"));
  if (!restore->is_boolean()) {
    return std::unexpected(wrong_type(command, "factoryRestore", "a boolean", *restore));
  }
  request.factoryRestore = restore->get<bool>();
  return request;
}

}  // namespace detail

namespace {

void run_sync(const CommandBodies& bodies, const ResourceRoots& roots, std::string_view name, const json& args,
              const AnswerFn& answer) {
  if (name == "list_products") {
    answer_with(answer, bodies.list_products(roots));
  } else if (name == "list_serial_devices") {
    answer_with(answer, bodies.list_serial_devices());
  } else if (name == "find_portless_adapters") {
    answer_with(answer, bodies.find_portless_adapters());
  } else {
    auto path = required_string(args, name, "firmwarePath");
    if (!path) return answer(host::rejection(path.error()));
    answer_with(answer, bodies.inspect_firmware_bundle(*path));
  }
}

}  // namespace

bool dispatch_command(const CommandBodies& bodies, const ResourceRoots& roots, const std::shared_ptr<AppHandle>& app,
                      std::string_view name, const json& args, AnswerFn answer) {
  if (name == "flash_device") {
    auto request = detail::read_flash_request(args);
    if (!request) {
      answer(host::rejection(request.error()));
    } else {
      start_flash(bodies, roots, app, std::move(*request), std::move(answer));
    }
    return true;
  }
  if (name != "list_products" && name != "list_serial_devices" && name != "inspect_firmware_bundle" &&
      name != "find_portless_adapters") {
    return false;
  }
  // Bodies return their failures; anything thrown all the same must not unwind into the
  // host's event loop, and the call must still be answered.
  try {
    run_sync(bodies, roots, name, args, answer);
  } catch (const std::exception& e) {
    answer(host::rejection("command " + std::string(name) + " failed: " + e.what()));
  }
  return true;
}

}  // namespace velmora
