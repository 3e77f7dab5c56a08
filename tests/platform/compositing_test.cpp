/*
 * Checks how the app decides whether the web view composites on the GPU, from the renderer's name
 * to the line written in the log. The first test feeds choose_compositing fixed renderer names and
 * settings. The second runs probe_renderer over a device tree built in a temporary folder, so its
 * results don't depend on the machine's hardware. The last compares the probe of the real machine
 * with the name Mesa reports through EGL, and changes the process's environment for as long as
 * that takes.
 */
#include "platform/compositing.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <map>

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

#include "temp_dir.h"

namespace quarro::platform {
namespace {

namespace fs = std::filesystem;

TEST(Compositing, SoftwareRasterisersTurnItOffAndTheSettingForcesEither) {
  struct Case {
    const char* name;
    const char* renderer;
    // nullopt stands for a setting that is not there, which differs from the empty string in the
    // last case: that one is a setting with an unknown value.
    std::optional<std::string_view> setting;
    Compositing expected;
  } cases[] = {
      {"llvmpipe", "llvmpipe (no GPU render node)", std::nullopt, Compositing::Never},
      {"softpipe", "softpipe (LIBGL_ALWAYS_SOFTWARE is set)", std::nullopt, Compositing::Never},
      {"Mesa's name in GL", "llvmpipe (LLVM 15.0.6, 256 bits)", std::nullopt, Compositing::Never},
      {"a GPU", "GPU i915 at /dev/dri/renderD128", std::nullopt, Compositing::WebKitDefault},
      {"forced on over llvmpipe", "llvmpipe (no GPU render node)", "on", Compositing::Always},
      {"forced on, any case", "llvmpipe (no GPU render node)", "ON", Compositing::Always},
      {"forced off on a GPU", "GPU amdgpu at /dev/dri/renderD128", "off", Compositing::Never},
      {"an unknown setting leaves the GPU's default", "GPU amdgpu at /dev/dri/renderD128", "yes",
       Compositing::WebKitDefault},
      {"an unknown setting leaves llvmpipe off", "llvmpipe (no GPU render node)", "", Compositing::Never},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_compositing(c.renderer, c.setting).mode, c.expected) << c.name;
  EXPECT_EQ(compositing_log_line(choose_compositing("llvmpipe (no GPU render node)", std::nullopt)),
            "accelerated compositing: off (software rasteriser llvmpipe (no GPU render node))");
  EXPECT_EQ(compositing_log_line(choose_compositing("llvmpipe (no GPU render node)", "on")),
            "accelerated compositing: on (QUARRO_ACCELERATED_COMPOSITING=on)");
  // An unknown value changes nothing but the log line, which quotes it and names the two values
  // that count.
  EXPECT_EQ(compositing_log_line(choose_compositing("GPU i915 at /dev/dri/renderD128", "maybe")),
            "accelerated compositing: the web view's default (GPU i915 at /dev/dri/renderD128; "
            "QUARRO_ACCELERATED_COMPOSITING=\"maybe\" left aside, it takes on or off)");
}

// A machine's /dev/dri and /sys/class/drm made of the given render nodes and their kernel drivers.
struct FakeMachine {
  test::TempDir temp;
  GraphicsPlaces places;
  std::map<std::string, std::string> env;

  // `nodes` maps a render node's name to its driver's, as in renderD128 to i915.
  explicit FakeMachine(std::map<std::string, std::string> nodes, std::map<std::string, std::string> variables = {})
      : env(std::move(variables)) {
    places.dri = temp / "dev-dri";
    places.drm_class = temp / "sys-class-drm";
    fs::create_directories(places.dri);
    // Every machine gets a card node, so "no render node" means a folder with an entry the probe
    // must pass over, not an empty one.
    std::ofstream(places.dri / "card0").put('\n');
    for (const auto& [node, driver] : nodes) {
      std::ofstream(places.dri / node).put('\n');
      const auto device = temp / "devices" / node;
      fs::create_directories(device);
      fs::create_directories(temp / "drivers" / driver);
      // The driver's name is the last part of this link's target: sys-class-drm/renderD128/device
      // leads to devices/renderD128, whose driver link ends in drivers/i915.
      fs::create_symlink(temp / "drivers" / driver, device / "driver");
      fs::create_directories(places.drm_class / node);
      fs::create_directory_symlink(device, places.drm_class / node / "device");
    }
    // The lookup holds `this`, so a copied or moved machine would still read the first one's
    // variables; keep each where it was built.
    places.env = [this](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
  }
};

TEST(Compositing, TheProbeFindsAGpuOrMesasSoftwareRasteriser) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> nodes;
    std::map<std::string, std::string> env;
    std::string renderer;
  } cases[] = {
      {"no render node", {}, {}, "llvmpipe (no GPU render node)"},
      {"a GPU", {{"renderD128", "i915"}}, {}, "GPU i915 at <dri>/renderD128"},
      {"a virtual GEM device is no GPU", {{"renderD128", "vgem"}}, {}, "llvmpipe (no GPU render node)"},
      {"a GPU after a virtual device", {{"renderD128", "vkms"}, {"renderD129", "amdgpu"}}, {},
       "GPU amdgpu at <dri>/renderD129"},
      {"told to render in software", {{"renderD128", "i915"}}, {{"LIBGL_ALWAYS_SOFTWARE", "true"}},
       "llvmpipe (LIBGL_ALWAYS_SOFTWARE is set)"},
      {"in software with softpipe", {}, {{"LIBGL_ALWAYS_SOFTWARE", "1"}, {"GALLIUM_DRIVER", "softpipe"}},
       "softpipe (LIBGL_ALWAYS_SOFTWARE is set)"},
      {"software turned off again", {{"renderD128", "i915"}}, {{"LIBGL_ALWAYS_SOFTWARE", "0"}},
       "GPU i915 at <dri>/renderD128"},
      {"softpipe named without a GPU", {}, {{"GALLIUM_DRIVER", "softpipe"}}, "softpipe (no GPU render node)"},
  };
  for (auto& c : cases) {
    FakeMachine machine(c.nodes, c.env);
    std::string expected = c.renderer;
    // The temporary folder's path differs from run to run, so the table writes <dri> and the five
    // characters are swapped for the real path here.
    if (auto at = expected.find("<dri>"); at != std::string::npos) expected.replace(at, 5, machine.places.dri.string());
    EXPECT_EQ(probe_renderer(machine.places), expected) << c.name;
  }
  // Neither folder exists and the variable lookup is empty; the probe must still answer.
  GraphicsPlaces nowhere{"/nonexistent/dri", "/nonexistent/drm", {}};
  EXPECT_EQ(probe_renderer(nowhere), "llvmpipe (no GPU render node)");
}

// GL_RENDERER of a context on a display without a window system; nullopt when EGL gives none.
std::optional<std::string> mesa_renderer() {
#ifdef __SANITIZE_ADDRESS__
  // Mesa's driver keeps what its one-time set-up allocates past eglTerminate, and is unloaded before
  // the leak check can name it: that memory is Mesa's to keep, not a leak of ours.
  __lsan::ScopedDisabler mesas_own_allocations;
#endif
  EGLDisplay display = eglGetPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  if (display == EGL_NO_DISPLAY || !eglInitialize(display, nullptr, nullptr)) return std::nullopt;
  std::optional<std::string> renderer;
  // EGL asks for window support when no surface type is given, which a display without windows may
  // not offer; a mask of 0 accepts any config.
  const std::array<EGLint, 5> wanted{EGL_SURFACE_TYPE, 0, EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_NONE};
  const std::array<EGLint, 3> version{EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
  EGLConfig config = nullptr;
  EGLint count = 0;
  // eglChooseConfig also succeeds when nothing matches, so the count has to be checked as well.
  if (eglBindAPI(EGL_OPENGL_ES_API) && eglChooseConfig(display, wanted.data(), &config, 1, &count) && count > 0) {
    EGLContext context = eglCreateContext(display, config, EGL_NO_CONTEXT, version.data());
    if (context != EGL_NO_CONTEXT && eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) {
      using GetString = const unsigned char* (*)(unsigned int);
      // Looked up at run time, so the test needs no GL library at link time.
      auto get_string = reinterpret_cast<GetString>(eglGetProcAddress("glGetString"));
      if (const unsigned char* name = get_string ? get_string(0x1F01 /* GL_RENDERER */) : nullptr)
        renderer = reinterpret_cast<const char*>(name);
      // A context that is still current is only marked for destruction, so it is released first.
      eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    }
    if (context != EGL_NO_CONTEXT) eglDestroyContext(display, context);
  }
  eglTerminate(display);
  eglReleaseThread();
  return renderer;
}

// The probe names the rasteriser Mesa itself then renders with: on a machine without a GPU as it is,
// and told to render in software with softpipe on any machine.
TEST(Compositing, TheProbeAgreesWithMesa) {
  GraphicsPlaces here;
  here.env = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  };
  if (probe_renderer(here).starts_with("GPU")) {
    // Both variables are set before the second probe and before EGL starts, so that the probe and
    // Mesa see the same environment.
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    setenv("GALLIUM_DRIVER", "softpipe", 1);
  }
  const std::string probed = probe_renderer(here);
  const auto mesa = mesa_renderer();
  // Cleared before the ASSERT below, which leaves the test at once on failure and would otherwise
  // pass them on to later tests.
  unsetenv("LIBGL_ALWAYS_SOFTWARE");
  unsetenv("GALLIUM_DRIVER");
  ASSERT_TRUE(mesa) << "EGL gave no renderer";
  // Only the first word is compared: "llvmpipe (no GPU render node)" gives "llvmpipe", which is
  // found in a Mesa name such as "llvmpipe (LLVM 15.0.6, 256 bits)".
  const std::string rasteriser = probed.substr(0, probed.find(' '));
  EXPECT_NE(mesa->find(rasteriser), std::string::npos) << "probed " << probed << ", Mesa renders with " << *mesa;
  EXPECT_TRUE(is_software_renderer(*mesa)) << *mesa;
}

}  // namespace
}  // namespace quarro::platform
