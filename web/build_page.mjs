// Puts the page together as one self-contained index.html: the style, the
// page's module and the worker's source (the WebAssembly glue, which holds
// the module itself, followed by worker.js) go inline, and the
// Content-Security-Policy allows exactly these by their hashes. A page of one
// file opens from disk, where a browser loads neither a separate .wasm file
// nor a worker script, and it allows no network request of any kind.
//
//   node build_page.mjs SOURCE_DIR GLUE_JS OUTPUT_HTML
import { createHash } from "node:crypto";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";

const [sourceDir, gluePath, outputPath] = process.argv.slice(2);
if (!outputPath) {
  console.error("usage: node build_page.mjs SOURCE_DIR GLUE_JS OUTPUT_HTML");
  process.exit(2);
}

const read = (name) => readFileSync(join(sourceDir, name), "utf8");
const hash = (text) => `'sha256-${createHash("sha256").update(text, "utf8").digest("base64")}'`;

// Inline text must not end its element early.
function checkInline(name, text, closing) {
  if (text.toLowerCase().includes(closing)) {
    console.error(`build_page: ${name} holds "${closing}", which would end its element`);
    process.exit(1);
  }
  return text;
}

const style = checkInline("style.css", read("style.css"), "</style");
const pageScript = checkInline("page.js", read("page.js"), "</script");
const workerSource = checkInline(
  "worker source",
  `${readFileSync(gluePath, "utf8")}\n${read("worker.js")}`,
  "</script",
);

const policy = [
  "default-src 'none'",
  `script-src ${hash(pageScript)} 'wasm-unsafe-eval'`,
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
  "@@WORKER_SOURCE@@": workerSource,
};
let html = read("index.html");
for (const [mark, text] of Object.entries(fill)) {
  const parts = html.split(mark);
  if (parts.length !== 2) {
    console.error(`build_page: index.html must hold ${mark} exactly once`);
    process.exit(1);
  }
  html = parts[0] + text + parts[1];
}
mkdirSync(dirname(outputPath), { recursive: true });
writeFileSync(outputPath, html);
