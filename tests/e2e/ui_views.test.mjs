// The web page's card, file viewer, commit pages and uploads in a real
// browser (Debian's chromium, headless) against the real server and the
// shared store, whose bucket has no CORS rule: every byte the page shows
// comes through the server. A card renders tables, code and its relative
// images; hostile READMEs run nothing and stay in their box; each kind of
// file has its view; a commit shows its diff; a folder with a file above
// the 16 MiB part size uploads as one commit. Screenshots go to
// e2e-artifacts/ beside the server binary.
import assert from "node:assert/strict";
import { createHash, randomBytes } from "node:crypto";
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { crc32, deflateSync } from "node:zlib";
import { after, before, describe, test } from "node:test";

import { createRepo, uploadFiles } from "@huggingface/hub";
import { chromium } from "playwright-core";

import { adminHeaders, binaryPath, createToken, skipReason, startServer, storeEnv } from "./harness.mjs";
import { removePrefix } from "./store.mjs";

const CHROMIUM = process.env.TESSARY_CHROMIUM || "/usr/bin/chromium";
const skip = skipReason() || (existsSync(CHROMIUM) ? false : `no browser at ${CHROMIUM} (apt-get install chromium)`);
const sha256 = (bytes) => createHash("sha256").update(bytes).digest("hex");

// A PNG of w x h pixels of one colour.
function png(w, h, [r, g, b]) {
  const chunk = (type, data) => {
    const body = Buffer.concat([Buffer.from(type), data]);
    const out = Buffer.alloc(12 + data.length);
    out.writeUInt32BE(data.length, 0);
    body.copy(out, 4);
    out.writeUInt32BE(crc32(body), 8 + data.length);
    return out;
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);
  const rows = Buffer.alloc((w * 3 + 1) * h);
  for (let y = 0; y < h; y += 1) for (let x = 0; x < w; x += 1) rows.set([r, g, b], y * (w * 3 + 1) + 1 + x * 3);
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk("IHDR", ihdr), chunk("IDAT", deflateSync(rows)), chunk("IEND", Buffer.alloc(0))]);
}

// A safetensors file: two F32 tensors and a BF16 one (2*3 + 4 + 8 = 18 parameters).
function safetensors() {
  const header = JSON.stringify({
    __metadata__: { format: "pt" },
    "layer.weight": { dtype: "F32", shape: [2, 3], data_offsets: [0, 24] },
    "layer.bias": { dtype: "F32", shape: [4], data_offsets: [24, 40] },
    "embed.weight": { dtype: "BF16", shape: [2, 4], data_offsets: [40, 56] },
  });
  const length = Buffer.alloc(8);
  length.writeBigUInt64LE(BigInt(header.length));
  return Buffer.concat([length, Buffer.from(header), Buffer.alloc(56)]);
}

// A GGUF file (version 3) with two keys, one of them an array of strings,
// and two tensors: Q8_0 [32, 4] and F32 [32] (160 parameters).
function gguf() {
  const parts = [];
  const u32 = (v) => { const b = Buffer.alloc(4); b.writeUInt32LE(v); parts.push(b); };
  const u64 = (v) => { const b = Buffer.alloc(8); b.writeBigUInt64LE(BigInt(v)); parts.push(b); };
  const str = (s) => { u64(Buffer.byteLength(s)); parts.push(Buffer.from(s)); };
  parts.push(Buffer.from("GGUF"));
  u32(3);
  u64(2);
  u64(2);
  str("general.architecture"); u32(8); str("llama");
  str("tokenizer.ggml.tokens"); u32(9); u32(8); u64(3); str("a"); str("b"); str("c");
  str("blk.0.attn.weight"); u32(2); u64(32); u64(4); u32(8); u64(0);
  str("output_norm.weight"); u32(1); u64(32); u32(0); u64(256);
  parts.push(Buffer.alloc(512));
  return Buffer.concat(parts);
}

const CARD = `---
license: apache-2.0
library_name: transformers
tags:
  - text-classification
  - e2e
datasets:
  - e2e-ui/reviews
language:
  - en
  - fr
---
# Review classifier

A small model that sorts reviews into *good* and **bad**.

| split | accuracy | f1 |
|-------|---------:|---:|
| test  | 0.91     | 0.89 |
| dev   | 0.93     | 0.90 |

\`\`\`python
from transformers import pipeline
clf = pipeline("text-classification", model="e2e-views/card")
\`\`\`

![the diagram](images/diagram.png)

See [the configuration](config.json) and [the guide](docs/guide.md), or go [back up](#review-classifier).
`;

// Hostile READMEs: each must render its "safe-N" text, run nothing, leave
// no element or attribute that could, and keep everything in its box.
const HOSTILE = [
  ["script tags", "safe-1 <script>window.__pwned = 1</script><SCRIPT SRC=/ui/common.js></SCRIPT>"],
  ["event handlers", 'safe-2 <img src=x onerror="window.__pwned = 2"> <b onmouseover="window.__pwned = 2">b</b> <details open ontoggle="window.__pwned = 2">d</details>'],
  ["javascript: links", "safe-3 [a](javascript:window.__pwned=3) <a href=\"JaVaScRiPt&#58;window.__pwned=3\">b</a> <a href=\" javascript:window.__pwned=3\">c</a> [d](vbscript:x)"],
  ["SVG with script", 'safe-4 <svg onload="window.__pwned=4"><script>window.__pwned = 4</script><circle r="40" onclick="window.__pwned=4"/></svg>'],
  ["comments hiding markup", "safe-5 <!-- <img src=x onerror=\"window.__pwned=5\"> --> <!--><img src=x onerror=\"window.__pwned=5\">--> <!-- --!><script>window.__pwned=5</script>"],
  ["CSS overlays", 'safe-6 <div style="position:fixed;inset:0;z-index:99999;background:red">covering</div><style>header{display:none} body{background:red}</style><div class="message error">a fake message</div>'],
  ["data: URLs", 'safe-7 <a href="data:text/html,<script>alert(1)</script>">a</a> ![b](data:image/svg+xml;base64,PHN2ZyBvbmxvYWQ9YWxlcnQoMSk+) <img src="data:image/png;base64,iVBORw0KGgo=">'],
  ["frames, forms, refresh", 'safe-8 <iframe src="javascript:window.__pwned=8"></iframe><form action="/api/repos/create" method="post"><button>go</button></form><meta http-equiv="refresh" content="0;url=javascript:window.__pwned=8"><object data="x"></object><base href="javascript:/">'],
  ["images from elsewhere", "safe-9 ![tracker](http://127.0.0.1:9/pixel.png)"],
];

describe("the web page's cards, viewer, commits and uploads", { skip }, () => {
  const prefix = `e2e-uiv-${randomBytes(4).toString("hex")}`;
  const artifacts = join(dirname(binaryPath()), "e2e-artifacts");
  const card = "e2e-views/card";
  const hostile = "e2e-views/hostile";
  const image = png(48, 24, [30, 120, 200]);
  const weights = safetensors();
  const ggufBytes = gguf();
  let server;
  let token;
  let accessToken;
  let browser;
  const hubUrl = () => server.url;

  // A fresh tab with the token pasted, at `path`. With `withoutPolicy` the
  // page's Content-Security-Policy is taken off its answers, so what keeps
  // a README from running is the sanitiser alone.
  async function openPage(path, { withoutPolicy = false } = {}) {
    const context = await browser.newContext();
    const page = await context.newPage();
    if (withoutPolicy)
      await page.route((url) => url.pathname.endsWith(".html"), async (route) => {
        const res = await route.fetch();
        const headers = { ...res.headers() };
        delete headers["content-security-policy"];
        await route.fulfill({ response: res, headers });
      });
    const problems = [];
    page.on("pageerror", (err) => problems.push(`page error: ${err.message}`));
    await page.addInitScript(() => {
      window.__violations = [];
      document.addEventListener("securitypolicyviolation", (e) => window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`));
    });
    await page.goto(`${server.url}/ui/`);
    await page.fill("#token", token);
    await page.click("#token-form button[type=submit]");
    await page.goto(`${server.url}/ui/${path}`);
    return { context, page, problems };
  }
  const shot = (page, name) => page.screenshot({ path: join(artifacts, name), fullPage: true });

  before(async () => {
    mkdirSync(artifacts, { recursive: true });
    server = await startServer({ env: { VELMO_PREFIX: prefix } });
    token = await createToken(server.url);
    accessToken = `hf_${token}`;
    const repo = { type: "model", name: card };
    await createRepo({ repo, accessToken, hubUrl: hubUrl() });
    await uploadFiles({
      repo,
      accessToken,
      hubUrl: hubUrl(),
      commitTitle: "first version",
      files: [
        { path: "README.md", content: new Blob([CARD]) },
        { path: "images/diagram.png", content: new Blob([image]) },
        { path: "config.json", content: new Blob(['{"hidden_size":8,"labels":["good","bad"]}']) },
        { path: "params.yaml", content: new Blob(["lr: 0.001\nepochs: 3\n"]) },
        { path: "train.py", content: new Blob(["import torch\n\n\ndef main():\n    print('<b>not bold</b>')\n"]) },
        { path: "docs/guide.md", content: new Blob(["# Guide\n\n![up](../images/diagram.png)\n\nBack to [the card](../README.md).\n"]) },
        { path: "notes.txt", content: new Blob(["one\ntwo\nthree\nfour\nfive\nsix\nseven\neight\nnine\nten\n"]) },
        { path: "old.txt", content: new Blob(["to be removed\n"]) },
        { path: "model.safetensors", content: new Blob([weights]) },
        { path: "model.gguf", content: new Blob([ggufBytes]) },
        { path: "big.txt", content: new Blob([Buffer.alloc(2 * 1024 * 1024 + 1, "x")]) },
        { path: "empty/README.md", content: new Blob([]) },
      ],
    });
    await uploadFiles({
      repo,
      accessToken,
      hubUrl: hubUrl(),
      commitTitle: "second version",
      files: [
        { path: "notes.txt", content: new Blob(["one\ntwo\nTHREE\nfour\nfive\nsix\nseven\neight\nnine\nten\neleven\n"]) },
        { path: "added.txt", content: new Blob(["new file\n"]) },
      ],
    });
    const { deleteFile } = await import("@huggingface/hub");
    await deleteFile({ repo, path: "old.txt", accessToken, hubUrl: hubUrl(), commitTitle: "remove old.txt" });

    await createRepo({ repo: { type: "model", name: hostile }, accessToken, hubUrl: hubUrl() });
    await uploadFiles({
      repo: { type: "model", name: hostile },
      accessToken,
      hubUrl: hubUrl(),
      files: HOSTILE.map(([, md], i) => ({ path: `case-${i + 1}/README.md`, content: new Blob([`${md}\n`]) })),
    });
    browser = await chromium.launch({ executablePath: CHROMIUM, args: ["--no-sandbox"] });
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
    await removePrefix(prefix);
  });

  test("the bucket has no CORS rule: the store answers this page's origin nothing", async () => {
    const store = storeEnv();
    const res = await fetch(`http://${store.VELMO_HOST}/${store.VELMO_BUCKET}/x`, {
      method: "OPTIONS",
      headers: { Origin: server.url, "Access-Control-Request-Method": "GET" },
    });
    assert.equal(res.headers.get("access-control-allow-origin"), null);
  });

  test("a card renders its metadata, table, code and relative images, read through the server", async () => {
    const { context, page, problems } = await openPage(`repo.html?type=models&id=${card}`);
    await page.locator("#readme .card-body h1", { hasText: "Review classifier" }).waitFor();
    const meta = await page.locator("#readme .card-meta").textContent();
    for (const text of ["apache-2.0", "transformers", "text-classification", "e2e-ui/reviews", "en", "fr"]) assert.ok(meta.includes(text), meta);
    assert.deepEqual(await page.locator("#readme table tr").nth(1).locator("td").allTextContents(), ["test", "0.91", "0.89"]);
    assert.match(await page.locator("#readme pre code").textContent(), /pipeline\("text-classification"/);
    // The relative image was read through /ui/files and shows as a blob.
    const img = page.locator("#readme img[alt='the diagram']");
    await page.waitForFunction(() => {
      const i = document.querySelector("#readme img");
      return i && i.complete && i.naturalWidth > 0;
    });
    assert.match(await img.getAttribute("src"), /^blob:/);
    assert.equal(await img.evaluate((i) => i.naturalWidth), 48);
    // Relative links lead to the file viewer of the repository.
    const link = await page.locator("#readme a", { hasText: "the configuration" }).getAttribute("href");
    assert.match(link, /view=file/);
    assert.match(link, /path=config\.json/);
    // Anchors lead to the card's own headings, whose ids carry a prefix.
    assert.equal(await page.locator("#readme a", { hasText: "back up" }).getAttribute("href"), "#user-content-review-classifier");
    assert.equal(await page.locator("#readme h1").getAttribute("id"), "user-content-review-classifier");
    assert.deepEqual(await page.evaluate(() => window.__violations), []);
    assert.deepEqual(problems, []);
    await shot(page, "ui-card.png");
    await context.close();
  });

  test("hostile READMEs run nothing and stay inside their box", async () => {
    const { context, page, problems } = await openPage(`repo.html?type=models&id=${hostile}`, { withoutPolicy: true });
    // The control: on this page an event handler put in as it is runs.
    await page.evaluate(() => document.body.insertAdjacentHTML("beforeend", '<img hidden src=x onerror="window.__control = 1">'));
    await page.waitForFunction(() => window.__control === 1);
    await page.locator("#tree a.dir", { hasText: "case-1/" }).waitFor();
    for (const [i, [name]] of HOSTILE.entries()) {
      await page.goto(`${server.url}/ui/repo.html?type=models&id=${hostile}&path=case-${i + 1}`);
      const body = page.locator("#readme .card-body");
      await body.locator(`text=safe-${i + 1}`).first().waitFor();
      await page.mouse.move(200, 200);
      const found = await body.evaluate((node) => ({
        // (The classes the page itself gives: the notes standing in for images.)
        dangerous: node.querySelectorAll("script, style, svg, iframe, form, button, meta, base, object, embed, [style], [class]:not(span.hint):not(a.external-image), [id]:not(h1, h2, h3, h4, h5, h6), [id]:not([id^='user-content-']), [onerror], [onload], [onclick], [onmouseover], [ontoggle]").length,
        badLinks: [...node.querySelectorAll("[href], [src]")].map((n) => n.getAttribute("href") || n.getAttribute("src") || "").filter((u) => /^\s*(javascript|vbscript|data):/i.test(u)),
        imgSources: [...node.querySelectorAll("img")].map((n) => n.getAttribute("src")).filter((s) => s !== null),
        pwned: window.__pwned,
        // What is at the page's corners and its header: never the card.
        covered: [[5, 5], [innerWidth - 5, 5], [innerWidth / 2, innerHeight - 5]].some(([x, y]) => {
          const hit = document.elementFromPoint(x, y);
          return hit && node.contains(hit);
        }),
        headerShown: getComputedStyle(document.querySelector("header")).display !== "none",
        inBox: [...node.querySelectorAll("*")].every((n) => {
          const box = node.closest(".card").getBoundingClientRect();
          const r = n.getBoundingClientRect();
          return r.width === 0 || (r.left >= box.left - 1 && r.right <= box.right + 1 && r.top >= box.top - 1);
        }),
      }));
      assert.deepEqual(
        found,
        { dangerous: 0, badLinks: [], imgSources: [], pwned: undefined, covered: false, headerShown: true, inBox: true },
        name,
      );
      if (i === 5) await shot(page, "ui-hostile-overlay.png");
    }
    assert.match(await page.locator("#readme a.external-image").textContent(), /\[image: tracker\]/);
    await shot(page, "ui-hostile-external-image.png");
    assert.deepEqual(problems, []);
    await context.close();
  });

  test("the file viewer shows each kind of file", async () => {
    const { context, page } = await openPage(`repo.html?type=models&id=${card}`);
    const open = async (path) => {
      await page.goto(`${server.url}/ui/repo.html?type=models&id=${card}&path=${encodeURIComponent(path)}&view=file`);
      await page.locator("#viewer-facts .file-size").waitFor();
      await page.waitForFunction(() => {
        const box = document.querySelector("#viewer");
        return box.dataset.kind && box.childElementCount > 0 && !box.textContent.startsWith("Reading");
      });
    };

    await open("notes.txt");
    assert.deepEqual(await page.locator("#viewer td.ln").allTextContents(), ["1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11"]);
    assert.equal(await page.locator("#viewer td.src").nth(2).textContent(), "THREE");
    assert.deepEqual(await page.locator("#breadcrumbs a").allTextContents(), [card]);
    assert.match(await page.locator(".snippet.cli").textContent(), new RegExp(`^HF_ENDPOINT=${server.url} hf download ${card} notes.txt$`));
    assert.match(await page.locator(".snippet.python").textContent(), /hf_hub_download\(\n    repo_id="e2e-views\/card",\n    filename="notes.txt",/);
    assert.match(await page.locator(".snippet.javascript").textContent(), /downloadFile\(\{/);
    await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: server.url });
    await page.locator(".snippet-box", { hasText: "hf download" }).locator("button.copy").click();
    await page.locator("#message", { hasText: "copied" }).or(page.locator("#message", { hasText: "clipboard" })).waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), await page.locator(".snippet.cli").textContent());
    await shot(page, "ui-view-text.png");

    await open("config.json");
    assert.equal(await page.locator("#viewer td.src").nth(1).textContent(), '  "hidden_size": 8,');
    await open("params.yaml");
    assert.deepEqual(await page.locator("#viewer td.src").allTextContents(), ["lr: 0.001", "epochs: 3"]);
    await open("train.py");
    assert.equal(await page.locator("#viewer td.src").nth(4).textContent(), "    print('<b>not bold</b>')");
    assert.equal(await page.locator("#viewer b").count(), 0);
    await shot(page, "ui-view-code.png");

    await open("docs/guide.md");
    await page.locator("#viewer .card-body h1", { hasText: "Guide" }).waitFor();
    await page.waitForFunction(() => document.querySelector("#viewer img")?.naturalWidth > 0);
    assert.deepEqual(await page.locator("#breadcrumbs a").allTextContents(), [card, "docs"]);
    assert.match(await page.locator("#viewer a", { hasText: "the card" }).getAttribute("href"), /path=README\.md/);
    await shot(page, "ui-view-markdown.png");

    await open("images/diagram.png");
    await page.waitForFunction(() => document.querySelector("#viewer img.image")?.naturalWidth === 48);
    assert.equal(await page.locator("#viewer-facts .sha256").textContent(), sha256(image));
    await shot(page, "ui-view-image.png");

    await open("model.safetensors");
    await page.locator("#viewer .tensor-count").waitFor();
    assert.equal(await page.locator("#viewer .tensor-count").textContent(), "3");
    assert.equal(await page.locator("#viewer .param-count").textContent(), "18 (18)");
    assert.match(await page.locator("#viewer .dtypes").textContent(), /F32: 2 tensors, 10 parameters; BF16: 1 tensors, 8 parameters/);
    assert.equal(await page.locator("#viewer-facts .sha256").textContent(), sha256(weights));
    assert.equal(await page.locator("#viewer-facts .file-size").textContent(), `${weights.length} B (${weights.length} bytes)`);
    await shot(page, "ui-view-safetensors.png");

    await open("model.gguf");
    await page.locator("#viewer .tensor-count").waitFor();
    assert.equal(await page.locator("#viewer .tensor-count").textContent(), "2");
    assert.equal(await page.locator("#viewer .param-count").textContent(), "160 (160)");
    assert.match(await page.locator("#viewer .dtypes").textContent(), /Q8_0: 1 tensors, 128 parameters; F32: 1 tensors, 32 parameters/);
    assert.match(await page.locator("#viewer .header-summary").textContent(), /general\.architecture\s*llama/);
    await shot(page, "ui-view-gguf.png");

    // An empty card is an empty card.
    await page.goto(`${server.url}/ui/repo.html?type=models&id=${card}&path=empty`);
    await page.locator("#readme-section").waitFor();
    assert.equal(await page.locator("#readme").textContent(), "");

    await open("big.txt");
    assert.match(await page.locator("#viewer").textContent(), /too large to show/);
    await context.close();
  });

  test("a commit's page lists what it added, removed and changed, with a line diff", async () => {
    const { context, page } = await openPage(`repo.html?type=models&id=${card}&view=history`);
    const second = page.locator("#history li.commit", { hasText: "second version" });
    await second.waitFor();
    await second.locator("a.commit-changes").click();
    await page.locator("#changes .change").first().waitFor();
    assert.match(await page.locator("#compare-summary").textContent(), /1 added, 1 changed, 0 removed/);
    const notes = page.locator('#changes .change[data-path="notes.txt"]');
    assert.deepEqual(await notes.locator("tr.del td.src").allTextContents(), ["three"]);
    assert.deepEqual(await notes.locator("tr.add td.src").allTextContents(), ["THREE", "eleven"]);
    await shot(page, "ui-commit-diff.png");

    // Between two revisions: the first commit against main.
    const history = await (await fetch(`${server.url}/api/models/${card}/commits/main`, { headers: { Authorization: `Bearer ${token}` } })).json();
    const first = history.find((c) => c.title === "first version").id;
    await page.goto(`${server.url}/ui/repo.html?type=models&id=${card}&view=compare&base=${first}&head=main`);
    await page.locator("#changes .change").first().waitFor();
    assert.match(await page.locator("#compare-summary").textContent(), /1 added, 1 changed, 1 removed/);
    assert.equal(await page.locator('#changes .change.removed[data-path="old.txt"] .before').count(), 1);
    assert.equal(await page.inputValue("#compare-base"), first);
    await shot(page, "ui-compare.png");
    await context.close();
  });

  test("a folder with a file above 16 MiB uploads in one commit, with progress, without CORS", async () => {
    const folder = mkdtempSync(join(tmpdir(), "tessary-ui-upload-"));
    const large = randomBytes(17 * 1024 * 1024 + 5);
    mkdirSync(join(folder, "shards", "deep"), { recursive: true });
    writeFileSync(join(folder, "shards", "deep", "large.bin"), large);
    writeFileSync(join(folder, "shards", "readme.txt"), "small file\n");
    writeFileSync(join(folder, "shards", "tiny.bin"), randomBytes(2000));
    try {
      const { context, page } = await openPage(`repo.html?type=models&id=${card}`);
      const relayed = [];
      page.on("request", (req) => {
        if (req.method() === "PUT" && new URL(req.url()).pathname === "/ui/parts") relayed.push(req.headers()["x-part-url"]);
      });
      await page.locator("#write-section").waitFor();
      await page.fill("#commit-title", "upload a folder");
      await page.setInputFiles("#upload-folder", join(folder, "shards"));
      await page.locator("#message", { hasText: "Uploaded 3 files in one commit" }).waitFor({ timeout: 120000 });
      assert.match(await page.locator('#upload-progress li[data-path="shards/deep/large.bin"]').textContent(), /committed/);
      // The store refused the page's own PUT of a part (no CORS rule): both
      // parts of the large file went through the relay to its part addresses.
      assert.equal(relayed.length, 2, relayed.join(" "));
      assert.ok(relayed.every((u) => u.startsWith(`http://${storeEnv().VELMO_HOST}/`) && u.includes("uploadId=")));
      await shot(page, "ui-upload.png");
      const tree = await (
        await fetch(`${server.url}/api/models/${card}/tree/main/shards?recursive=true`, { headers: { Authorization: `Bearer ${token}` } })
      ).json();
      const big = tree.find((e) => e.path === "shards/deep/large.bin");
      assert.equal(big?.lfs?.oid, sha256(large));
      assert.equal(big.lfs.size, large.length);
      assert.ok(tree.some((e) => e.path === "shards/readme.txt"));
      const commits = await (await fetch(`${server.url}/api/models/${card}/commits/main`, { headers: { Authorization: `Bearer ${token}` } })).json();
      assert.equal(commits[0].title, "upload a folder");
      await context.close();
    } finally {
      rmSync(folder, { recursive: true, force: true });
    }
  });

  test("the file route checks like the resolve route and answers bytes that are never a page", async () => {
    const auth = { Authorization: `Bearer ${token}` };
    const url = (path, id = card) => `${server.url}/ui/files/models/${id}/resolve/main/${path}`;
    const privateRepo = "e2e-views/private";
    await createRepo({ repo: { type: "model", name: privateRepo }, accessToken, hubUrl: hubUrl(), private: true });
    const reader = await fetch(`${server.url}/admin/tokens`, {
      method: "POST",
      headers: { ...adminHeaders(), "Content-Type": "application/json" },
      body: JSON.stringify({ name: `${prefix}-reader`, role: "read", namespaces: ["elsewhere"] }),
    });
    assert.equal(reader.status, 201);
    const other = { Authorization: `Bearer ${(await reader.json()).token}` };
    const rows = "e2e-views/rows";
    await createRepo({ repo: { type: "dataset", name: rows }, accessToken, hubUrl: hubUrl() });
    await uploadFiles({ repo: { type: "dataset", name: rows }, accessToken, hubUrl: hubUrl(), files: [{ path: "data.csv", content: new Blob(["a,b\n1,2\n"]) }] });
    const cases = [
      ["a dataset's file", `${server.url}/ui/files/datasets/${rows}/resolve/main/data.csv`, auth, 200],
      ["a dataset's file asked for as a model's", url("data.csv", rows), auth, 404],
      ["no token", url("notes.txt"), {}, 401],
      ["a private repository for a token of other owners", url(".gitattributes", privateRepo), other, 404],
      ["a missing file", url("nothing.txt"), auth, 404],
      ["a path leaving the repository", `${server.url}/ui/files/models/${card}/resolve/main/..%2F..%2Fx`, auth, 404],
      ["a .git path", url(".git/config"), auth, 404],
      ["two ranges", url("notes.txt"), { ...auth, Range: "bytes=0-1,4-5" }, 400],
      ["a range past the end", url("notes.txt"), { ...auth, Range: "bytes=999-" }, 416],
      ["a range", url("notes.txt"), { ...auth, Range: "bytes=4-6" }, 206],
      ["a file", url("notes.txt"), auth, 200],
    ];
    for (const [name, address, headers, status] of cases) {
      const res = await fetch(address, { headers });
      const text = await res.text();
      assert.equal(res.status, status, `${name}: ${text}`);
      if (status >= 300) continue;
      assert.equal(res.headers.get("content-type"), "application/octet-stream", name);
      assert.equal(res.headers.get("content-disposition"), "attachment", name);
      assert.match(res.headers.get("content-security-policy"), /sandbox/, name);
      assert.equal(res.headers.get("x-content-type-options"), "nosniff", name);
      if (status === 206) assert.equal(text, "two");
      if (name === "a dataset's file") assert.equal(text, "a,b\n1,2\n");
    }

    // With anonymous reads on, a public repository's files are read
    // without a token, a private one's are not.
    const open = await startServer({ env: { VELMO_PREFIX: prefix, TESSARY_ANONYMOUS_READ: "public" } });
    try {
      const anonymous = async (id, path) => (await fetch(`${open.url}/ui/files/models/${id}/resolve/main/${path}`)).status;
      assert.equal(await anonymous(card, "notes.txt"), 200);
      assert.equal(await anonymous(privateRepo, ".gitattributes"), 401);
    } finally {
      await open.stop();
    }

    // A repository that moved: its files are found under the new id.
    const moving = "e2e-views/moving";
    await createRepo({ repo: { type: "model", name: moving }, accessToken, hubUrl: hubUrl() });
    await uploadFiles({ repo: { type: "model", name: moving }, accessToken, hubUrl: hubUrl(), files: [{ path: "a.txt", content: new Blob(["moved bytes"]) }] });
    const move = await fetch(`${server.url}/api/repos/move`, {
      method: "POST",
      headers: { ...auth, "Content-Type": "application/json" },
      body: JSON.stringify({ fromRepo: moving, toRepo: "e2e-views/moved", type: "model" }),
    });
    assert.equal(move.status, 200, await move.text());
    const redirect = await fetch(url("a.txt", moving), { headers: auth, redirect: "manual" });
    assert.equal(redirect.status, 307);
    assert.equal(redirect.headers.get("location"), "/ui/files/models/e2e-views/moved/resolve/main/a.txt");
    assert.equal(await (await fetch(url("a.txt", moving), { headers: auth })).text(), "moved bytes");

    // The relay takes part addresses of the store, for write tokens only.
    const relay = (headers, body = "x") => fetch(`${server.url}/ui/parts`, { method: "PUT", headers, body });
    const store = storeEnv();
    const part = `http://${store.VELMO_HOST}/${store.VELMO_BUCKET}/k?uploadId=1&partNumber=1`;
    assert.equal((await relay({ ...other, "X-Part-Url": part })).status, 403);
    assert.equal((await relay({ ...auth, "X-Part-Url": "http://127.0.0.1:9/k?uploadId=1&partNumber=1" })).status, 400);
    assert.equal((await relay({ ...auth, "X-Part-Url": `http://${store.VELMO_HOST}/${store.VELMO_BUCKET}/k` })).status, 400);
    // A part address the store did not sign is refused by the store.
    assert.equal((await relay({ ...auth, "X-Part-Url": part })).status, 502);
  });

  test("a write token creates a repository, a branch and a tag, deletes a file, and the list finds it", async () => {
    const { context, page } = await openPage("");
    const made = "e2e-views/created";
    await page.locator("#create-form").waitFor();
    await page.fill("#create-name", made);
    await page.click("#create-form button[type=submit]");
    await page.waitForURL(/repo\.html/);
    await page.locator("#tree td.file", { hasText: ".gitattributes" }).waitFor();
    await page.setInputFiles("#upload-files", [
      { name: "README.md", mimeType: "text/markdown", buffer: Buffer.from("---\ntags:\n  - created-here\n---\n# Made here\n\nA repository made from the page.\n") },
      { name: "draft.txt", mimeType: "text/plain", buffer: Buffer.from("draft\n") },
    ]);
    await page.locator("#message", { hasText: "Uploaded 2 files" }).waitFor();
    await page.locator("#readme h1", { hasText: "Made here" }).waitFor();
    // A file dropped on the zone.
    await page.evaluate(() => {
      const data = new DataTransfer();
      data.items.add(new File(["dropped\n"], "dropped.txt", { type: "text/plain" }));
      document.getElementById("drop-zone").dispatchEvent(new DragEvent("drop", { dataTransfer: data, bubbles: true, cancelable: true }));
    });
    await page.locator("#message", { hasText: "Uploaded 1 file in one commit" }).waitFor();
    await page.locator("#tree td.file", { hasText: "dropped.txt" }).waitFor();

    await page.fill("#ref-name", "v1");
    await page.selectOption("#ref-kind", "tag");
    await page.click("#ref-form button[type=submit]");
    await page.locator("#message", { hasText: "tag v1 was created" }).waitFor();
    await page.fill("#ref-name", "dev");
    await page.selectOption("#ref-kind", "branch");
    await page.click("#ref-form button[type=submit]");
    await page.locator("#message", { hasText: "branch dev was created" }).waitFor();
    await page.waitForFunction(() => document.querySelectorAll("#revision option").length === 3);
    assert.deepEqual((await page.locator("#revision option").allTextContents()).sort(), ["dev (branch)", "main (branch)", "v1 (tag)"]);

    await page.goto(`${server.url}/ui/repo.html?type=models&id=${made}&path=draft.txt&view=file`);
    await page.click("button.delete-file");
    await page.waitForURL((u) => !u.searchParams.get("view"));
    await page.locator("#tree td.file", { hasText: "README.md" }).waitFor();
    assert.equal(await page.locator("#tree td.file", { hasText: "draft.txt" }).count(), 0);

    // The tag still has the file: the compare view says it was removed.
    await page.goto(`${server.url}/ui/repo.html?type=models&id=${made}&view=compare&base=v1&head=main`);
    await page.locator('#changes .change.removed[data-path="draft.txt"]').waitFor();

    // The list: the card's summary and tags, sorted by name or by last change, in pages.
    await page.goto(`${server.url}/ui/`);
    const entry = page.locator(`#models li[data-id="${made}"]`);
    await entry.locator(".summary", { hasText: "A repository made from the page." }).waitFor();
    assert.deepEqual(await entry.locator(".tag").allTextContents(), ["created-here"]);
    const ids = async () => page.locator("#models li[data-id]").evaluateAll((items) => items.map((i) => i.dataset.id));
    assert.equal((await ids())[0], made, "the newest change first");
    await page.selectOption("#sort", "name");
    await page.waitForFunction(() => document.querySelector("#models li[data-id]")?.dataset.id === "e2e-views/card");
    assert.deepEqual(await ids(), [...(await ids())].sort());
    await shot(page, "ui-list-cards.png");

    // Two a page: the pages follow the server's cursor, and go back.
    await page.goto(`${server.url}/ui/?limit=2`);
    await page.selectOption("#sort", "name");
    await page.waitForFunction(() => document.querySelector("#models li[data-id]")?.dataset.id === "e2e-views/card");
    const first = await ids();
    assert.equal(first.length, 2);
    await page.click("#models-next");
    await page.waitForFunction((was) => document.querySelector("#models li[data-id]")?.dataset.id !== was, first[0]);
    const second = await ids();
    assert.ok(second.every((id) => !first.includes(id) && id > first[1]), second.join(" "));
    assert.equal(await page.locator("#models-page").textContent(), "page 2");
    await page.click("#models-prev");
    await page.waitForFunction((was) => document.querySelector("#models li[data-id]")?.dataset.id === was, first[0]);
    await context.close();
  });
});
