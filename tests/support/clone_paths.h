// Paths into this clone's source and build folders, for the test programs that start or read them.
// Each program defines the ones it uses in a small generated file (quarro_clone_paths in
// tests/CMakeLists.txt), so that the test files themselves compile the same in every clone and come
// from the compiler cache that clones share.
#pragma once

namespace quarro::test::clone {

extern const char* const quarro_binary;          // the program
extern const char* const silent_secret_service;  // a Secret Service that never answers
extern const char* const fake_claude_bin;        // folders holding the scripted agent programs
extern const char* const fake_codex_bin;
extern const char* const fake_opencode_bin;
extern const char* const fake_mcp;               // a one-tool MCP server that runs a command
extern const char* const peers_dir;              // tests/peers, with the pinned agent programs
extern const char* const peers_install_error;    // why set-up could not install them, when it could not
extern const char* const vault_crash_helper;
extern const char* const vault_test_dir;
extern const char* const store_test_dir;
extern const char* const gateway_fixtures;

}  // namespace quarro::test::clone
