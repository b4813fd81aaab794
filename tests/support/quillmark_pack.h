// A stand-in for the Quillmark engine pack, run by Debian's nodejs: the pack's four files (the entry
// script is the stand-in, the sidecar and the two modules are placeholders) and a "manifest.json". The
// entry script prints as JSON its arguments, working folder, QUILLMARK_ALLOWED_ROOTS and the environment
// variables of interest it sees, or on request (an argument after the subcommand) exits 3, kills itself,
// hangs, prints 3 MiB, prints a word, prints a JSON answer cut short, fails with a JSON answer, or
// leaves a grandchild behind. Also a
// Node.js runtime folder whose bin/node runs the system node, and ZIP archives of both.
#pragma once
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/process.h"
#include "common/zip.h"
#include "support/test_files.h"

namespace oxv::testing {

// The stand-in's requests, given as the first argument after the subcommand:
//   --exit3  --kill-self  --hang  --flood  --word  --cut-json  --json-fail  --silent
//   --grandchild=<pid file>        prints its answer and exits, leaving `sleep 300` in its group
//   --hang-grandchild=<pid file>   the same grandchild, then hangs
//   --hang-temp=<JSON file>        lists in its temp journal and makes the files and folders named there
//                                  ([{"path", "kind": "file"|"dir", "make": "file"|"folder"}], "{pid}"
//                                  standing for its process id, "{tmp}" for its TMPDIR), then hangs
inline constexpr std::string_view kQuillmarkStandIn = R"JS(#!/usr/bin/env node
const fs = require('fs');
const cp = require('child_process');
const args = process.argv.slice(2);
const request = args[1] || '';
const seen = {};
for (const name of ['OPENAI_API_KEY', 'ANTHROPIC_API_KEY', 'GEMINI_API_KEY', 'OXVANTIS_API_KEY', 'OXVANTIS_TOKEN',
                    'GENSPARK_API_KEY', 'OXVANTIS_SESSION_TOKEN', 'OXVANTIS_GATEWAY_TOKEN', 'AUTHORIZATION',
                    'NODE_OPTIONS', 'LD_LIBRARY_PATH', 'QUILLMARK_WORKING_DIR', 'QUILLMARK_PDFIUM_WASM',
                    'XLSX_SIDECAR_PATH', 'XLSX_WASM_PATH', 'QUILLMARK_AUDIT_LOG', 'NO_COLOR']) {
  if (process.env[name] !== undefined) seen[name] = process.env[name];
}
const answer = JSON.stringify({argv: args, cwd: process.cwd(), allowed_roots: process.env.QUILLMARK_ALLOWED_ROOTS || null, env: seen});
function grandchild(file) {
  const child = cp.spawn('sleep', ['300'], {stdio: ['ignore', 'inherit', 'inherit']});
  fs.writeFileSync(file, String(child.pid));
}
if (request === '--exit3') process.exit(3);
if (request === '--kill-self') process.kill(process.pid, 'SIGKILL');
if (request === '--hang') setInterval(() => {}, 1000);
else if (request === '--flood') { process.stdout.write('x'.repeat(3 * 1024 * 1024)); }
else if (request === '--word') { process.stdout.write('  done\n'); }
else if (request === '--cut-json') { process.stdout.write('{"ok":true,"text":"abc'); }
else if (request === '--silent') {}
else if (request === '--json-fail') { process.stdout.write(JSON.stringify({error: 'bad input', code: 7})); process.exitCode = 1; }
else if (request.startsWith('--grandchild=')) { grandchild(request.slice(13)); process.stdout.write(answer); process.exit(0); }
else if (request.startsWith('--hang-grandchild=')) { grandchild(request.slice(18)); setInterval(() => {}, 1000); }
else if (request.startsWith('--hang-temp=')) {
  for (const t of JSON.parse(fs.readFileSync(request.slice(12), 'utf8'))) {
    const p = t.path.split('{pid}').join(String(process.pid)).split('{tmp}').join(process.env.TMPDIR || '/tmp');
    fs.appendFileSync(process.env.QUILLMARK_TEMP_JOURNAL, `${t.kind} ${p}\n`);
    if (t.make === 'folder') { fs.mkdirSync(p, {recursive: true}); fs.writeFileSync(p + '/inside', 'x'); } else fs.writeFileSync(p, 'partial');
  }
  setInterval(() => {}, 1000);
}
else process.stdout.write(answer);
)JS";

// The system's node, or a failure naming the package to install.
inline std::filesystem::path quillmark_system_node() {
  auto node = oxv::process::find_in_path("node");
  if (!node) throw std::runtime_error("node is missing: install it with `apt-get install nodejs`");
  return *node;
}

// The pack's files under `dir`; "manifest.json" with `version` when given.
inline void write_quillmark_pack(const std::filesystem::path& dir, std::optional<std::string> version = "1.4.2") {
  write_file(dir / "quillmark-headless.cjs", kQuillmarkStandIn);
  std::filesystem::permissions(dir / "quillmark-headless.cjs", std::filesystem::perms(0755));
  write_file(dir / "xlsx-sidecar-wasi.cjs", "module.exports = {};\n");
  write_file(dir / "wasm" / "xlsx-sidecar.wasm", std::string("\0asm\1\0\0\0", 8));
  write_file(dir / "wasm" / "pdfium.wasm", std::string("\0asm\1\0\0\0", 8));
  if (version) write_file(dir / "manifest.json", "{\"name\": \"quillmark-headless\", \"version\": \"" + *version + "\"}");
}

// A ZIP of the pack inside the top folder `top` (none: at the root).
inline std::string quillmark_pack_zip(std::optional<std::string> top = "quillmark-headless",
                                      const std::string& version = "1.4.2") {
  const std::string prefix = top ? *top + "/" : "";
  auto writer = oxv::zip::Writer::to_memory();
  (void)writer.add_file(prefix + "quillmark-headless.cjs", kQuillmarkStandIn, {.permissions = 0755});
  (void)writer.add_file(prefix + "xlsx-sidecar-wasi.cjs", "module.exports = {};\n");
  (void)writer.add_file(prefix + "wasm/xlsx-sidecar.wasm", std::string("\0asm\1\0\0\0", 8));
  (void)writer.add_file(prefix + "wasm/pdfium.wasm", std::string("\0asm\1\0\0\0", 8));
  (void)writer.add_file(prefix + "manifest.json", "{\"version\": \"" + version + "\"}");
  (void)writer.finish();
  return writer.take_bytes();
}

// bin/node as a script that runs the system node.
inline std::string quillmark_node_script() {
  return "#!/bin/sh\nexec " + quillmark_system_node().string() + " \"$@\"\n";
}

// A Node.js runtime archive: one top folder holding bin/node.
inline std::string quillmark_node_zip(const std::string& top = "node-v20-linux-x64") {
  auto writer = oxv::zip::Writer::to_memory();
  (void)writer.add_file(top + "/bin/node", quillmark_node_script(), {.permissions = 0755});
  (void)writer.add_file(top + "/README.md", "stand-in\n");
  (void)writer.finish();
  return writer.take_bytes();
}

}  // namespace oxv::testing
