# Every outside library comes from Debian's packages (scripts/setup installs them).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
# Codex keeps its settings in TOML, which the Codex runner reads to keep to them.
find_package(toml11 3.7 REQUIRED)

pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
# The compositing choice's test asks the machine's GL which renderer it gives.
pkg_check_modules(EGL REQUIRED IMPORTED_TARGET egl)

if(BUILD_TESTING OR NOT DEFINED BUILD_TESTING)
  find_package(GTest REQUIRED)
endif()
pkg_check_modules(VIPS REQUIRED IMPORTED_TARGET vips)
# Linear-time regular expressions for patterns a model writes (the Grep tool).
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)

# The desktop host and the embedded front end.
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKITGTK REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(LIBNOTIFY REQUIRED IMPORTED_TARGET libnotify)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
# GTK's link flags (through GModule's) export every symbol of the program, for plug-ins that look up
# its functions by name. quarro loads none, and the table of some 4,000 names costs memory and lookups.
foreach(gtk_target PkgConfig::GTK3 PkgConfig::WEBKITGTK PkgConfig::LIBNOTIFY)
  get_target_property(link_options ${gtk_target} INTERFACE_LINK_OPTIONS)
  if(link_options)
    list(REMOVE_ITEM link_options "-Wl,--export-dynamic")
    set_target_properties(${gtk_target} PROPERTIES INTERFACE_LINK_OPTIONS "${link_options}")
  endif()
endforeach()
find_program(NODE_EXECUTABLE node REQUIRED)
