// Runs the README's shell snippets and checks the claims of it that can be checked cheaply.
//
// Each fenced block may carry a marker on the line before it, an HTML comment the rendered
// page does not show:
//   <!-- readme-test: skip, REASON -->   not run (it needs a display, a long run, ...)
//   <!-- readme-test: window, REASON --> a step done beside the window, not run here: the
//                                        console test runs it as written (it must say so)
//   <!-- readme-test: run -->            run; it must end with status 0 (the default for sh)
//   <!-- readme-test: until "TEXT" -->   run until TEXT appears in its output, then SIGINT
//                                        to its process group; it must then end with 0
//   ... until "TEXT" log "LINE"          and orvel's log files must hold LINE
//   <!-- readme-test: json -->           must read as JSON (every json block must)
//   <!-- readme-test: codec TYPE -->     must be read by `orvel-codec TYPE`
//   <!-- readme-test: op NAME -->        must be read as the input of operation NAME: by
//                                        orvel-codec where it knows the input's type, else
//                                        checked against the type's schema, the one the
//                                        console shows (the same record descriptors)
//   <!-- readme-test: shape -->          (a text block) each line of it that starts as a
//                                        line the snippet before it prints must have that
//                                        line's shape, its numbers aside
// An operation's input written inline after its name ("`llm.verifyKey` with `{...}`") must be
// read by the reader of that operation's input type, as the console's table names it.
// and the library list stands between "<!-- readme-test: libraries -->" and
// "<!-- readme-test: end -->".
//
// Snippets run in a scratch folder that holds `scripts` and `build/bin` (ORVEL_RUN_BIN, the
// built programs, so nothing rebuilds), without a display or session bus, with a small
// generated mailbox.
//
//   ORVEL_RUN_BIN=build/bin node scripts/tests/readme_test.mjs [README]
import { spawn, spawnSync } from "node:child_process";
import { createRequire } from "node:module";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..", "..");
const readmePath = process.argv[2] ?? path.join(root, "README.md");
const readme = fs.readFileSync(readmePath, "utf8");
const bin = process.env.ORVEL_RUN_BIN ? path.resolve(process.env.ORVEL_RUN_BIN) : null;
// The longest a snippet may take before it counts as hanging.
const ceilingMs = 300_000;

const failures = [];
const checked = [];
function fail(what) {
  failures.push(what);
  console.log(`FAIL ${what}`);
}
function pass(what) {
  checked.push(what);
  console.log(`ok   ${what}`);
}
function read(rel) {
  return fs.readFileSync(path.join(root, rel), "utf8");
}

// ---- the README's blocks -----------------------------------------------------------------

function blocksOf(text) {
  const lines = text.split("\n");
  const blocks = [];
  let marker = null;
  for (let i = 0; i < lines.length; ++i) {
    const line = lines[i];
    const m = /^<!-- readme-test: (.*) -->$/.exec(line.trim());
    if (m) {
      marker = m[1];
      continue;
    }
    const fence = /^```(\S*)\s*$/.exec(line);
    if (fence) {
      const body = [];
      const start = i + 1;
      for (++i; i < lines.length && !/^```\s*$/.test(lines[i]); ++i) body.push(lines[i]);
      blocks.push({ lang: fence[1], text: body.join("\n"), marker, line: start });
      marker = null;
      continue;
    }
    if (line.trim() !== "") marker = null;
  }
  return blocks;
}

const blocks = blocksOf(readme);

// ---- claims ------------------------------------------------------------------------------

// The library list: every folder of libs/, in the order CMake adds them, each using only
// libraries above it.
function checkLibraries() {
  const section = /<!-- readme-test: libraries -->\n([\s\S]*?)<!-- readme-test: end -->/.exec(readme);
  if (!section) return fail("the README has no marked library list");
  const listed = [...section[1].matchAll(/^- `([a-z_]+)`/gm)].map((m) => m[1]);
  const folders = fs
    .readdirSync(path.join(root, "libs"), { withFileTypes: true })
    .filter((d) => d.isDirectory())
    .map((d) => d.name)
    .sort();
  if (JSON.stringify([...listed].sort()) !== JSON.stringify(folders)) {
    return fail(`library list ${listed.join(" ")} is not the folders of libs/: ${folders.join(" ")}`);
  }
  const order = /foreach\(area ([a-z_ ]+)\)/.exec(read("CMakeLists.txt"));
  if (!order || order[1].trim().split(/\s+/).join(" ") !== listed.join(" ")) {
    return fail(`library list order differs from CMakeLists.txt: ${order?.[1]}`);
  }
  for (const [index, lib] of listed.entries()) {
    const cmake = read(`libs/${lib}/CMakeLists.txt`);
    // The library's own declaration, up to its first test, fuzz target or benchmark.
    const own = cmake.split(/\norvel_(?:test|fuzz|bench)\(/)[0].replace(/#.*$/gm, "");
    for (const m of own.matchAll(/orvel::([a-z_]+)/g)) {
      const used = listed.indexOf(m[1]);
      if (used > index) fail(`library ${lib} uses ${m[1]}, listed below it`);
    }
  }
  pass(`the library list names the ${listed.length} folders of libs/ in dependency order`);
}

// Every program the README names and the build makes is one `scripts/run` builds, so that
// the steps that use it work after it.
function checkRunBuilds() {
  const run = read("scripts/run").replace(/\\\n/g, " ");
  const targets = /--target ([^>\n]*)/.exec(run)?.[1].trim().split(/\s+/) ?? [];
  const names = new Set();
  for (const m of readme.matchAll(/`(orvel(?:-[a-z]+)*)`/g)) names.add(m[1]);
  for (const m of readme.matchAll(/build\/bin\/(orvel[a-z-]*)/g)) names.add(m[1]);
  for (const name of names) {
    if (!bin || !fs.existsSync(path.join(bin, name))) continue;
    if (targets.includes(name)) pass(`scripts/run builds ${name}`);
    else fail(`scripts/run does not build ${name}, which the README uses (it builds ${targets.join(" ")})`);
  }
}

// Every program named is built, and every option named of it is one it knows.
function checkPrograms() {
  if (!bin) return fail("ORVEL_RUN_BIN is not set");
  const names = new Set();
  for (const m of readme.matchAll(/`(orvel(?:-[a-z]+)*)`/g)) names.add(m[1]);
  for (const m of readme.matchAll(/build\/bin\/(orvel[a-z-]*)/g)) names.add(m[1]);
  for (const name of names) {
    const file = path.join(bin, name);
    try {
      fs.accessSync(file, fs.constants.X_OK);
      pass(`program ${name} is built`);
    } catch {
      fail(`program ${name} named in the README is not in ${bin}`);
    }
  }
  const usage = new Map();
  for (const m of readme.matchAll(/`((orvel(?:-[a-z]+)*) (--[a-z-]+))/g)) {
    const [, , name, option] = m;
    if (!names.has(name)) continue;
    if (!usage.has(name)) {
      const run = spawnSync(path.join(bin, name), ["--readme-test-unknown"], {
        env: { PATH: process.env.PATH, ORVEL_MCP_TOKEN: "x" },
        encoding: "utf8",
        timeout: 20_000,
      });
      usage.set(name, `${run.stdout}${run.stderr}`);
    }
    if (usage.get(name).includes(option)) pass(`${name} knows ${option}`);
    else fail(`${name} does not name ${option} in its usage: ${usage.get(name)}`);
  }
  for (const m of readme.matchAll(/scripts\/([a-z-]+)(?: (--[a-z-]+))?/g)) {
    const file = path.join(root, "scripts", m[1]);
    if (!fs.existsSync(file)) {
      fail(`scripts/${m[1]} does not exist`);
      continue;
    }
    if (m[2] && !fs.readFileSync(file, "utf8").includes(m[2])) {
      fail(`scripts/${m[1]} has no option ${m[2]}`);
    }
  }
  pass("every script named exists, with the options named");
}

function sourceFiles() {
  const out = [];
  const skip = new Set([path.join(root, "README.md"), fileURLToPath(import.meta.url)]);
  const walk = (dir) => {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      const full = path.join(dir, entry.name);
      if (entry.isDirectory()) {
        if (entry.name !== "node_modules" && !entry.name.startsWith(".")) walk(full);
      } else if (!skip.has(full) && /\.(cpp|h|mjs|js|cmake|txt|sh)$|^[a-z-]+$/.test(entry.name)) {
        out.push(full);
      }
    }
  };
  for (const dir of ["libs", "apps", "testing", "scripts", "cmake"]) walk(path.join(root, dir));
  out.push(path.join(root, "CMakeLists.txt"));
  return out;
}

// Every environment variable named is read somewhere in the code.
function checkVariables(sources) {
  const names = new Set(
    [...readme.matchAll(/\b((?:ORVEL|XDG|WEBKIT)_[A-Z0-9_]*[A-Z0-9]|WAYLAND_DISPLAY)\b/g)].map((m) => m[1]),
  );
  for (const name of names) {
    const where = sources.find((file) => fs.readFileSync(file, "utf8").includes(name));
    if (where) pass(`variable ${name} is used (${path.relative(root, where)})`);
    else fail(`variable ${name} named in the README is used nowhere in the code`);
  }
}

// Every operation or setting key named exists.
function checkOperationsAndSettings() {
  const catalogue = read("libs/kernel/src/catalogue.cpp");
  const settings = read("libs/contract/src/settings_rows.cpp");
  const files = /\.(log|json|toml|sock|mjs|db|pem|url|txt|md|sh|cpp|h|eml)$/;
  for (const m of readme.matchAll(/`([a-z][A-Za-z]*(?:\.[a-z][A-Za-z]*){1,2})`/g)) {
    const name = m[1];
    if (files.test(name)) continue;
    if (catalogue.includes(`{"${name}",`)) pass(`operation ${name} is catalogued`);
    else if (settings.includes(`{"${name}",`)) pass(`setting ${name} is in the catalogue`);
    else fail(`${name} is neither an operation nor a setting`);
  }
  const scopes = /Scopes are ([^.]*)\(never `admin`\)/.exec(readme.replace(/\n/g, " "));
  const known = /kScopes\[\] = \{([^}]*)\}/.exec(read("libs/contract/src/enums.cpp"))[1];
  const named = [...(scopes?.[1] ?? "").matchAll(/`([a-z]+)`/g)].map((m) => m[1]);
  const words = [...known.matchAll(/"([a-z]+)"/g)].map((m) => m[1]).filter((w) => w !== "admin");
  if (JSON.stringify(named) === JSON.stringify(words)) pass(`MCP scopes ${named.join(", ")}`);
  else fail(`MCP scopes named ${named} are not ${words}`);
  const records = read("libs/mcp/src/records.cpp");
  const config = read("libs/mcp/src/config.cpp");
  for (const m of readme.matchAll(/^\| `([a-z_]+)` \| ([^|]*)\|/gm)) {
    const [, kind, file] = m;
    if (!records.includes(`"${kind}"`)) fail(`client kind ${kind} is not a kind`);
    const written = /`~\/(?:\.config\/)?([^`]+)`/.exec(file);
    if (written && !config.includes(`"${written[1]}"`)) {
      fail(`client kind ${kind}: ${written[1]} is not the file written`);
    } else {
      pass(`client kind ${kind} ${written ? `writes ${written[1]}` : "writes no file"}`);
    }
  }
}

// Every folder and file of the layout exists.
function checkLayout() {
  const layout = blocks.find((b) => b.text.startsWith("CMakeLists.txt"));
  if (!layout) return fail("the README has no layout block");
  for (const line of layout.text.split("\n")) {
    const entry = line.split(/\s+/)[0].replace("<area>", "base");
    if (!fs.existsSync(path.join(root, entry))) fail(`layout names ${entry}, which does not exist`);
  }
  pass("every folder of the layout exists");
}

// The operations the main window may call, with the contract type each reads its input as.
function operationInputs() {
  const out = path.join(fs.mkdtempSync(path.join(os.tmpdir(), "orvel-readme-ops-")), "ops.js");
  const made = spawnSync(path.join(bin, "orvel-console-ops"), [out], { encoding: "utf8" });
  if (made.status !== 0) {
    fail(`orvel-console-ops: ${made.stdout}${made.stderr}`);
    return new Map();
  }
  const table = new Function(`const globalThis = {}; ${fs.readFileSync(out, "utf8")}; return globalThis.orvelOps;`)();
  fs.rmSync(path.dirname(out), { recursive: true, force: true });
  return new Map(table.map((op) => [op.name, op]));
}
let opTable = null;
function operation(name) {
  opTable ??= operationInputs();
  return opTable.get(name);
}

let ajv = null;
function readsAs(type, text, where, schema) {
  const run = spawnSync(path.join(bin, "orvel-codec"), [type], { input: text, encoding: "utf8" });
  if (run.status === 0) return pass(`${where}: a ${type}`);
  if (run.status === 2 && schema) {
    // A type of a library above the contract's: its schema, built from the same record.
    if (!ajv) {
      const require = createRequire(import.meta.url);
      const Ajv2020 = require(path.join(root, "third_party/node_modules/ajv/dist/2020")).default;
      ajv = new Ajv2020({ strict: false, validateFormats: false, allErrors: true });
    }
    const validate = ajv.compile(schema);
    if (validate(JSON.parse(text))) return pass(`${where}: a ${type} (its schema)`);
    return fail(`${where}: not a ${type}: ${ajv.errorsText(validate.errors)}`);
  }
  fail(`${where}: orvel-codec ${type} refuses it: ${run.stdout}${run.stderr}`);
}

// Inline inputs: "`op.name` with `{...}`" (and "`op.name` (Shortcut) with `{...}`").
function checkInlineInputs() {
  const flat = readme.replace(/\n/g, " ");
  let found = 0;
  for (const m of flat.matchAll(/`([a-z][A-Za-z]*\.[a-z][A-Za-z.]*)`(?: \([^)]*\))? with `(\{[^`]*\})`/g)) {
    const [, name, text] = m;
    found += 1;
    const op = operation(name);
    if (!op) {
      fail(`${name} with ${text}: not an operation the console lists`);
      continue;
    }
    readsAs(op.input, text, `${name} with ${text}`, op.schema);
  }
  if (!found) fail("the README shows no inline operation input");
}

// The sample output's lines that the run prints too have the shape it prints them in: a line
// is known by its first four words, its numbers aside.
function checkShape(block, output) {
  const number = /[0-9]+(\.[0-9]+)?/g;
  const head = (line) => line.replace(number, "#").split(" ").slice(0, 4).join(" ");
  const printed = output.split("\n").map((l) => l.trim());
  let compared = 0;
  for (const sample of block.text.split("\n").map((l) => l.trim()).filter(Boolean)) {
    const like = printed.filter((l) => head(l) === head(sample));
    if (!like.length) continue;
    compared += 1;
    const shape = new RegExp(
      "^" + sample.replace(number, "#").replace(/[.*+?^${}()|[\]\\]/g, "\\$&").replace(/#/g, "[0-9]+(\\.[0-9]+)?") + "$",
    );
    if (like.some((l) => shape.test(l))) pass(`sample line has the printed shape: ${sample}`);
    else fail(`sample line "${sample}" is not what the run prints: ${like.join(" | ")}`);
  }
  if (!compared) fail(`line ${block.line}: no line of the sample is printed by the run`);
}

function checkJson() {
  for (const block of blocks.filter((b) => b.lang === "json")) {
    let value;
    try {
      value = JSON.parse(block.text);
    } catch (error) {
      fail(`line ${block.line}: not JSON: ${error.message}`);
      continue;
    }
    const codec = /^codec ([A-Za-z]+)$/.exec(block.marker ?? "");
    const named = /^op ([a-z][A-Za-z.]*)$/.exec(block.marker ?? "");
    if (codec) {
      readsAs(codec[1], block.text, `line ${block.line}`);
    } else if (named) {
      const op = operation(named[1]);
      if (op) readsAs(op.input, block.text, `line ${block.line}: ${named[1]}`, op.schema);
      else fail(`line ${block.line}: ${named[1]} is not an operation the console lists`);
    } else {
      pass(`line ${block.line}: JSON`);
    }
    // The keys a settings change names are settings.
    const settings = read("libs/contract/src/settings_rows.cpp");
    for (const change of Array.isArray(value?.changes) ? value.changes : []) {
      if (settings.includes(`{"${change.key}",`)) pass(`line ${block.line}: setting ${change.key}`);
      else fail(`line ${block.line}: ${change.key} is not a setting`);
    }
    const servers = value?.mcpServers;
    if (servers) {
      const proxy = read("apps/mcp-proxy/proxy.h");
      const [name] = Object.keys(servers);
      const bundle = servers[name].args?.[1];
      if (name === "orvel" && proxy.includes(`kDefaultBundle = "${bundle}"`)) {
        pass(`the client entry names server ${name} and bundle ${bundle}`);
      } else {
        fail(`the client entry's server ${name} or bundle ${bundle} is not the application's`);
      }
    }
  }
}

// ---- the snippets ------------------------------------------------------------------------

function scratch() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "orvel-readme-"));
  fs.symlinkSync(path.join(root, "scripts"), path.join(dir, "scripts"));
  fs.mkdirSync(path.join(dir, "build"));
  fs.symlinkSync(bin, path.join(dir, "build", "bin"));
  return dir;
}

function snippetEnv(dir) {
  const env = { ...process.env };
  for (const name of ["DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "ORVEL_DATA_DIR"]) {
    delete env[name];
  }
  env.ORVEL_RUN_BIN = bin;
  env.ORVEL_FAKE_MESSAGES = "200";
  env.HOME = path.join(dir, "home");
  fs.mkdirSync(env.HOME);
  return env;
}

// The text of every log file orvel wrote under `dir`.
function logsUnder(dir) {
  let text = "";
  const walk = (at) => {
    for (const entry of fs.readdirSync(at, { withFileTypes: true })) {
      const full = path.join(at, entry.name);
      if (entry.isDirectory()) walk(full);
      else if (/^orvel\..*\.log$/.test(entry.name)) text += fs.readFileSync(full, "utf8");
    }
  };
  walk(path.join(dir, "build"));
  return text;
}

function runSnippet(block, until) {
  return new Promise((resolve) => {
    const dir = scratch();
    const child = spawn("bash", ["-euo", "pipefail", "-c", block.text], {
      cwd: dir,
      env: snippetEnv(dir),
      detached: true,
      stdio: ["ignore", "pipe", "pipe"],
    });
    let output = "";
    let interrupted = false;
    const group = (signal) => {
      try {
        process.kill(-child.pid, signal);
      } catch {}
    };
    const onData = (data) => {
      output += data;
      if (until && !interrupted && output.includes(until)) {
        interrupted = true;
        group("SIGINT");
      }
    };
    child.stdout.on("data", onData);
    child.stderr.on("data", onData);
    const ceiling = setTimeout(() => {
      output += "\n[readme test: no end within the ceiling; killed]\n";
      group("SIGKILL");
    }, ceilingMs);
    child.on("close", (code, signal) => {
      clearTimeout(ceiling);
      group("SIGKILL"); // whatever the snippet left behind
      const logs = logsUnder(dir);
      fs.rmSync(dir, { recursive: true, force: true });
      resolve({ code, signal, output, interrupted, logs });
    });
  });
}

async function runSnippets() {
  for (const block of blocks.filter((b) => b.lang === "sh")) {
    const marker = block.marker ?? "run";
    const where = `line ${block.line}: ${block.text.split("\n").at(-1)}`;
    if (/^skip, \S/.test(marker)) {
      console.log(`skip ${where} (${marker.slice(6)})`);
      continue;
    }
    if (/^window, \S/.test(marker)) {
      // The console test reads this block from the README and runs it beside its window.
      if (read("apps/desktop/tests/console_test.cpp").includes("<!-- readme-test: window")) {
        pass(`${where}: run as written by the console test (${marker.slice(8)})`);
      } else {
        fail(`${where}: marked for the window, but the console test does not run it`);
      }
      continue;
    }
    const parts = /^until "([^"]+)"(?: log "([^"]+)")?$/.exec(marker);
    const until = parts?.[1];
    const logged = parts?.[2];
    if (marker !== "run" && !until) {
      fail(`${where}: unknown marker "${marker}"`);
      continue;
    }
    const result = await runSnippet(block, until);
    // A sample of its output, shown after it, is checked against what it printed.
    const next = blocks[blocks.indexOf(block) + 1];
    if (next?.marker === "shape") checkShape(next, result.output);
    const ended = result.code === 0 && (!until || result.interrupted);
    // A snippet stopped by Ctrl-C says that it stopped.
    const stopped = !until || result.output.includes("orvel stopped");
    const inLog = !logged || result.logs.includes(logged);
    if (ended && stopped && inLog) {
      pass(`${where}${until ? ` (printed "${until}", stopped on SIGINT${logged ? `, logged "${logged}"` : ""})` : ""}`);
    } else {
      fail(`${where}: status ${result.code ?? result.signal}${until && !result.interrupted ? `, never printed "${until}"` : ""}${stopped ? "" : ", no \"orvel stopped\""}${inLog ? "" : `, no "${logged}" in the log`}\n${result.output}`);
    }
  }
}

checkLibraries();
checkPrograms();
checkRunBuilds();
checkVariables(sourceFiles());
checkOperationsAndSettings();
checkLayout();
checkJson();
if (bin) checkInlineInputs();
if (bin) await runSnippets();
console.log(`${checked.length} checks passed, ${failures.length} failed`);
process.exit(failures.length ? 1 : 0);
