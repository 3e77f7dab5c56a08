#include "platform/compositing.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>

#include <fmt/format.h>

namespace quarro::platform {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// GL_RENDERER, through the entry point EGL hands out: the program links no GL library of its own.
using GetString = const unsigned char* (*)(unsigned int);
constexpr unsigned int kGlRenderer = 0x1F01;

std::optional<std::string> renderer_on(EGLDisplay display) {
  if (display == EGL_NO_DISPLAY) return std::nullopt;
  if (!eglInitialize(display, nullptr, nullptr)) return std::nullopt;
  std::optional<std::string> renderer;
  // Any surface type: a display without a window system has no window configurations.
  const std::array<EGLint, 5> wanted{EGL_SURFACE_TYPE, 0, EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_NONE};
  EGLConfig config = nullptr;
  EGLint count = 0;
  if (eglBindAPI(EGL_OPENGL_ES_API) && eglChooseConfig(display, wanted.data(), &config, 1, &count) && count > 0) {
    const std::array<EGLint, 3> version{EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    EGLContext context = eglCreateContext(display, config, EGL_NO_CONTEXT, version.data());
    if (context != EGL_NO_CONTEXT) {
      if (eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) {
        auto get_string = reinterpret_cast<GetString>(eglGetProcAddress("glGetString"));
        const unsigned char* name = get_string ? get_string(kGlRenderer) : nullptr;
        if (name) renderer = std::string(reinterpret_cast<const char*>(name));
        eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
      }
      eglDestroyContext(display, context);
    }
  }
  eglTerminate(display);
  return renderer;
}

}  // namespace

bool is_software_renderer(std::string_view renderer) {
  const std::string name = lower(renderer);
  for (std::string_view software : {"llvmpipe", "softpipe", "swrast", "software rasterizer", "swiftshader"})
    if (name.find(software) != std::string::npos) return true;
  return false;
}

CompositingChoice choose_compositing(const std::optional<std::string>& renderer,
                                     std::optional<std::string_view> setting) {
  std::string aside;
  if (setting) {
    const std::string value = lower(*setting);
    if (value == "on") return {Compositing::Always, fmt::format("{}=on", kCompositingVariable)};
    if (value == "off") return {Compositing::Never, fmt::format("{}=off", kCompositingVariable)};
    aside = fmt::format("; {}=\"{}\" left aside, it takes on or off", kCompositingVariable, *setting);
  }
  if (!renderer) return {Compositing::Never, "no GL renderer found" + aside};
  if (is_software_renderer(*renderer))
    return {Compositing::Never, fmt::format("software renderer \"{}\"{}", *renderer, aside)};
  return {Compositing::WebKitDefault, fmt::format("GPU renderer \"{}\"{}", *renderer, aside)};
}

std::optional<std::string> probe_gl_renderer() {
  // The window system's own display first: that is what the web view draws to.
  if (std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY")) {
    if (auto renderer = renderer_on(eglGetDisplay(EGL_DEFAULT_DISPLAY))) {
      eglReleaseThread();
      return renderer;
    }
  }
  std::optional<std::string> renderer;
  if (const char* extensions = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
      extensions && std::string_view(extensions).find("EGL_MESA_platform_surfaceless") != std::string_view::npos)
    renderer = renderer_on(eglGetPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr));
  eglReleaseThread();
  return renderer;
}

CompositingChoice compositing_for_this_machine() {
  std::optional<std::string_view> setting;
  if (const char* value = std::getenv(kCompositingVariable)) setting = value;
  if (setting) {
    const std::string value = lower(*setting);
    if (value == "on" || value == "off") return choose_compositing(std::nullopt, setting);
  }
  return choose_compositing(probe_gl_renderer(), setting);
}

std::string compositing_log_line(const CompositingChoice& choice) {
  const char* mode = choice.mode == Compositing::Never    ? "off"
                     : choice.mode == Compositing::Always ? "on"
                                                          : "the web view's default";
  return fmt::format("accelerated compositing: {} ({})", mode, choice.reason);
}

}  // namespace quarro::platform
