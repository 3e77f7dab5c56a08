// Whether the web view composites its pages on the GPU: off when the machine's GL would be a software
// rasteriser, whose compositing costs more than it saves; a setting in the environment forces either.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quarro::platform {

// The environment setting that forces the choice: "on" or "off".
inline constexpr const char* kCompositingVariable = "QUARRO_ACCELERATED_COMPOSITING";

enum class Compositing {
  WebKitDefault,  // the web view decides, as it does on a GPU
  Always,         // forced on by the setting
  Never,          // no GPU to composite on, or forced off
};

struct CompositingChoice {
  Compositing mode = Compositing::WebKitDefault;
  // Why, in words for the start-up log.
  std::string reason;
};

// True for a renderer named as one of Mesa's software rasterisers (llvmpipe, softpipe, swrast) or
// the like; a GPU driver's name is false.
bool is_software_renderer(std::string_view renderer);

// The choice from the renderer the web view would draw with and the setting's value (nullopt: unset).
// A setting other than "on" or "off" is left aside, and the reason says so.
CompositingChoice choose_compositing(std::string_view renderer, std::optional<std::string_view> setting);

// Where the probe looks, and how it reads the environment; tests give their own.
struct GraphicsPlaces {
  std::filesystem::path dri = "/dev/dri";
  std::filesystem::path drm_class = "/sys/class/drm";
  std::function<std::optional<std::string>(const char*)> env;
};

// The renderer Mesa would give the web view, in words, without loading a GL driver (which costs a
// second of processor time on a machine without a GPU): its software rasteriser ("llvmpipe", or
// "softpipe" when GALLIUM_DRIVER names it) when it is told to render in software or finds no GPU
// render node, else the GPU's kernel driver and node.
std::string probe_renderer(const GraphicsPlaces& places);

// choose_compositing for this machine and this process's environment.
CompositingChoice compositing_for_this_machine();

// The start-up log line of a choice.
std::string compositing_log_line(const CompositingChoice& choice);

}  // namespace quarro::platform
