/*
 * Decides whether the web view composites on the GPU and words the reason for the log.
 * compositing_for_this_machine reads the process environment, has probe_renderer describe the
 * likely renderer as text, and passes that text with the setting to choose_compositing. The text
 * is the only link between the two: the probe's software answers must contain a name that
 * is_software_renderer looks for, or the choice falls through to the web view's default.
 */
#include "platform/compositing.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

namespace quarro::platform {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // Taking unsigned char matters: std::tolower is undefined for a negative char, which a non-ASCII
  // byte can be.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Mesa's reading of a yes-or-no variable.
bool mesa_true(const std::optional<std::string>& value) {
  if (!value) return false;
  const std::string v = lower(*value);
  return v == "1" || v == "true" || v == "y" || v == "yes";
}

// Kernel drivers that make a render node without a GPU behind it.
bool renders_nothing(std::string_view driver) { return driver == "vgem" || driver == "vkms"; }

// The kernel driver of a DRM node, from its device's driver link; empty when unknown.
std::string driver_of(const GraphicsPlaces& places, const std::string& node) {
  std::error_code error;
  // Only the link's last component is kept, so a target ending in "drivers/i915" gives "i915".
  const auto target = std::filesystem::read_symlink(places.drm_class / node / "device" / "driver", error);
  return error ? std::string() : target.filename().string();
}

}  // namespace

bool is_software_renderer(std::string_view renderer) {
  const std::string name = lower(renderer);
  for (std::string_view software : {"llvmpipe", "softpipe", "swrast", "software rasterizer", "swiftshader"})
    if (name.find(software) != std::string::npos) return true;
  return false;
}

CompositingChoice choose_compositing(std::string_view renderer, std::optional<std::string_view> setting) {
  std::string aside;
  if (setting) {
    const std::string value = lower(*setting);
    if (value == "on") return {Compositing::Always, fmt::format("{}=on", kCompositingVariable)};
    if (value == "off") return {Compositing::Never, fmt::format("{}=off", kCompositingVariable)};
    // Starts with "; " because it is appended to whichever renderer reason follows, and quotes the
    // setting as it was spelled, not lowercased.
    aside = fmt::format("; {}=\"{}\" left aside, it takes on or off", kCompositingVariable, *setting);
  }
  if (is_software_renderer(renderer))
    return {Compositing::Never, fmt::format("software rasteriser {}{}", renderer, aside)};
  return {Compositing::WebKitDefault, fmt::format("{}{}", renderer, aside)};
}

std::string probe_renderer(const GraphicsPlaces& places) {
  // Calling an empty std::function would throw, so without a reader every variable counts as
  // unset.
  const auto env = [&](const char* name) { return places.env ? places.env(name) : std::nullopt; };
  const auto driver = lower(env("GALLIUM_DRIVER").value_or(""));
  const std::string software = driver == "softpipe" || driver == "llvmpipe" ? driver : "llvmpipe";
  if (mesa_true(env("LIBGL_ALWAYS_SOFTWARE"))) return software + " (LIBGL_ALWAYS_SOFTWARE is set)";
  std::error_code error;
  std::vector<std::string> nodes;
  // With the error code given, a missing folder yields no entries instead of throwing, and ends in
  // the software answer below.
  for (const auto& entry : std::filesystem::directory_iterator(places.dri, error)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("renderD")) nodes.push_back(name);
  }
  // Directory order is unspecified; sorting makes the pick repeatable, renderD128 before
  // renderD129.
  std::ranges::sort(nodes);
  for (const auto& node : nodes) {
    const std::string kernel = driver_of(places, node);
    // An unknown driver is an empty string, which is not skipped: the node still counts as a GPU,
    // giving "GPU at /dev/dri/renderD128".
    if (renders_nothing(kernel)) continue;
    return fmt::format("GPU {}at {}", kernel.empty() ? "" : kernel + " ", (places.dri / node).string());
  }
  return software + " (no GPU render node)";
}

CompositingChoice compositing_for_this_machine() {
  const auto env = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  };
  const auto setting = env(kCompositingVariable);
  GraphicsPlaces places;
  places.env = env;
  return choose_compositing(probe_renderer(places), setting);
}

std::string compositing_log_line(const CompositingChoice& choice) {
  const char* mode = choice.mode == Compositing::Never    ? "off"
                     : choice.mode == Compositing::Always ? "on"
                                                          : "the web view's default";
  return fmt::format("accelerated compositing: {} ({})", mode, choice.reason);
}

}  // namespace quarro::platform
