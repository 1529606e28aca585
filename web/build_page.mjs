// Puts the page together as one self-contained index.html: the style, the
// page's modules bundled into one module script, the WebAssembly glue, which
// holds the module itself and runs on the page too, and worker.js, which
// follows the glue in the workers' source, go inline, and the
// Content-Security-Policy allows exactly these by their hashes. A page of one
// file opens from disk, where a browser loads neither a separate .wasm file,
// nor a module file, nor a worker script, and it allows no network request
// of any kind.
//
//   node build_page.mjs SOURCE_DIR GLUE_JS OUTPUT_HTML [MODULE...]
//
// With MODULEs, the build's list of the page's modules, the modules that
// page.js imports must be exactly those, so that the list never misses one.
import { createHash } from "node:crypto";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";

const [sourceDir, gluePath, outputPath, ...listedModules] = process.argv.slice(2);
if (!outputPath) {
  console.error("usage: node build_page.mjs SOURCE_DIR GLUE_JS OUTPUT_HTML [MODULE...]");
  process.exit(2);
}

function Fail(message) {
  console.error(`build_page: ${message}`);
  process.exit(1);
}

const read = (name) => readFileSync(join(sourceDir, name), "utf8");
const hash = (text) => `'sha256-${createHash("sha256").update(text, "utf8").digest("base64")}'`;

// Inline text must not end its element early.
function checkInline(name, text, closing) {
  if (text.toLowerCase().includes(closing)) {
    Fail(`${name} holds "${closing}", which would end its element`);
  }
  return text;
}

// ---- the page's modules as one script
//
// Each module, once and after the modules it imports, becomes a function
// run once: its imports are constants read from what the modules before it
// returned, its export keywords are taken off, and it returns what it
// exported. Only the forms the page's modules use are taken, and any other
// import or export stops the build:
//
//   import { Name, Other as Local } from "./file.js";
//   export function Name / export async function Name / export class Name /
//   export const Name = ...
//
// A copy of an exported binding is the binding itself, since none is
// assigned again (there is no export let); a cycle of imports is refused,
// since no module of it could run first.

const ImportStatement = /^import\s*\{([^}]*)\}\s*from\s*"\.\/([\w-]+\.js)";[ \t]*(?:\n|$)/gm;
const ImportedName = /^([A-Za-z_$][\w$]*)(?:\s+as\s+([A-Za-z_$][\w$]*))?$/;
const ExportStatement = /^export\s+((?:async\s+function|function|class|const)\s+([A-Za-z_$][\w$]*))/gm;
const OtherModuleSyntax = /^\s*(?:import|export)\b|\bimport\s*[(.]/m;
// The constant that holds a module's exports in the bundle.
const BindingPrefix = "bundled$";
const BindingOf = (name) => `${BindingPrefix}${name.replace(/\W/g, "_")}`;

// A module's text without its import and export statements, what it
// imports ([{ from, names: [{ name, local }] }]) and the names it exports.
function ReadModule(name) {
  const text = read(name);
  if (text.includes(BindingPrefix)) {
    Fail(`${name} uses the name ${BindingPrefix}, which the bundle keeps for itself`);
  }
  const imports = [];
  let body = text.replace(ImportStatement, (statement, list, from) => {
    const names = list.split(",").map((item) => item.trim()).filter((item) => item !== "").map((item) => {
      const found = ImportedName.exec(item);
      if (!found) {
        Fail(`${name}: cannot take the import of "${item}"`);
      }
      return { name: found[1], local: found[2] ?? found[1] };
    });
    imports.push({ from, names });
    return "";
  });
  const exports = [];
  body = body.replace(ExportStatement, (statement, declaration, exported) => {
    exports.push(exported);
    return declaration;
  });
  const other = OtherModuleSyntax.exec(body);
  if (other) {
    const line = body.slice(0, other.index).split("\n").length;
    Fail(`${name}, line ${line}: only "import { ... } from "./file.js";" and "export" before a function, class or const are taken`);
  }
  return { imports, exports, body };
}

// The modules from `entry` through their imports, each after those it
// imports.
function OrderModules(entry) {
  const modules = new Map();
  const ordered = [];
  const open = new Set(); // being visited: met again, they import each other
  const visit = (name, path) => {
    if (modules.has(name)) {
      return;
    }
    if (open.has(name)) {
      Fail(`the modules import each other: ${[...path, name].join(" -> ")}`);
    }
    open.add(name);
    const module = ReadModule(name);
    for (const { from } of module.imports) {
      visit(from, [...path, name]);
    }
    open.delete(name);
    modules.set(name, module);
    ordered.push(name);
  };
  visit(entry, []);
  for (const [name, module] of modules) {
    for (const { from, names } of module.imports) {
      for (const { name: wanted } of names) {
        if (!modules.get(from).exports.includes(wanted)) {
          Fail(`${name} imports ${wanted}, which ${from} does not export`);
        }
      }
    }
  }
  return ordered.map((name) => ({ name, ...modules.get(name) }));
}

function BundleModules(entry) {
  const modules = OrderModules(entry);
  if (listedModules.length > 0) {
    const bundled = modules.map(({ name }) => name).sort();
    const listed = [...listedModules].sort();
    if (bundled.join(" ") !== listed.join(" ")) {
      Fail(`the build lists the modules ${listed.join(", ")}, but ${entry} imports ${bundled.join(", ")}`);
    }
  }
  return modules.map(({ name, imports, exports, body }) => {
    const constants = imports.map(({ from, names }) => {
      const bound = names.map(({ name: exported, local }) => (exported === local ? local : `${exported}: ${local}`));
      return `const { ${bound.join(", ")} } = ${BindingOf(from)};\n`;
    });
    const returned = exports.length > 0 ? `{ ${exports.join(", ")} }` : "{}";
    return `// ==== the module ${name}\nconst ${BindingOf(name)} = (() => {\n${constants.join("")}${body}\nreturn ${returned};\n})();\n`;
  }).join("\n");
}

// ---- the page

const style = checkInline("style.css", read("style.css"), "</style");
// page.js starts the page; the modules it imports run before it.
const pageScript = checkInline("the page's script", BundleModules("page.js"), "</script");
// The module's glue runs on the page, for its rules, and begins the
// workers' source, with worker.js after it.
const glue = checkInline("the module's glue", readFileSync(gluePath, "utf8"), "</script");
const workerSource = checkInline("worker.js", read("worker.js"), "</script");

const policy = [
  "default-src 'none'",
  `script-src ${hash(pageScript)} ${hash(glue)} 'wasm-unsafe-eval'`,
  `style-src ${hash(style)}`,
  "worker-src blob:",
  "img-src data:",
  "connect-src 'none'",
  "form-action 'none'",
  "base-uri 'none'",
].join("; ");

const fill = {
  "@@POLICY@@": policy,
  "@@STYLE@@": style,
  "@@PAGE_SCRIPT@@": pageScript,
  "@@MODULE_GLUE@@": glue,
  "@@WORKER_SOURCE@@": workerSource,
};
let html = read("index.html");
for (const [mark, text] of Object.entries(fill)) {
  const parts = html.split(mark);
  if (parts.length !== 2) {
    Fail(`index.html must hold ${mark} exactly once`);
  }
  html = parts[0] + text + parts[1];
}
mkdirSync(dirname(outputPath), { recursive: true });
writeFileSync(outputPath, html);
