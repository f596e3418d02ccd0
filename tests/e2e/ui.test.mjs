// The web page under /ui/ in a real browser (Debian's chromium, headless)
// against the real server and store: the repository list and search, a
// repository's tree, README and downloads, the marks of a mirrored
// repository's files in the bucket, the administrator's page, and
// the messages for a refused token, a missing repository and an unreachable
// server. Names with markup must stay text. Screenshots of each page go to
// e2e-artifacts/ beside the server binary.
import assert from "node:assert/strict";
import { createHash, randomBytes } from "node:crypto";
import { existsSync, mkdirSync, readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { after, before, describe, test } from "node:test";

import { createRepo, uploadFiles } from "@huggingface/hub";
import { chromium } from "playwright-core";

import { fakeHubSkipReason, startFakeHub } from "./fakehub.mjs";
import { adminHeaders, binaryPath, createToken, skipReason, startServer, storeEnv } from "./harness.mjs";
import { removePrefix } from "./store.mjs";

const CHROMIUM = process.env.TESSARY_CHROMIUM || "/usr/bin/chromium";
const skip =
  skipReason() ||
  fakeHubSkipReason() ||
  (existsSync(CHROMIUM) ? false : `no browser at ${CHROMIUM} (apt-get install chromium)`);
const sha256 = (bytes) => createHash("sha256").update(bytes).digest("hex");

describe("the web page", { skip }, () => {
  const prefix = `e2e-ui-${randomBytes(4).toString("hex")}`;
  const store = storeEnv();
  const artifacts = join(dirname(binaryPath()), "e2e-artifacts");
  const model = "e2e-ui/demo";
  const dataset = "e2e-ui/tables";
  // No "/" (a path separator) and no "\\" (the client turns it into "/").
  const markupName = '<img src=x onerror="window.injected=1"><script>window.injected=2.txt';
  const readme = "# Demo\n<h1 id=injected>not a heading</h1>\n";
  const weights = randomBytes(300 * 1024);
  let hub;
  let server;
  let token;
  let browser;

  // A fresh tab (own sessionStorage) with the token pasted, at `path`.
  async function openPage(path, pasted = token) {
    const context = await browser.newContext({ acceptDownloads: true });
    const page = await context.newPage();
    await page.goto(`${server.url}/ui/`);
    if (pasted !== null) {
      await page.fill("#token", pasted);
      await page.click("#token-form button[type=submit]");
    }
    if (path !== "") await page.goto(`${server.url}/ui/${path}`);
    return { context, page };
  }

  const shot = (page, name) => page.screenshot({ path: join(artifacts, name), fullPage: true });

  before(async () => {
    mkdirSync(artifacts, { recursive: true });
    // A mirrored repository whose tree comes upstream in pages of two.
    hub = await startFakeHub({
      config: {
        treePageSize: 2,
        repos: [
          {
            id: "acme/mirrored",
            files: [
              { path: "config.json", text: "{}" },
              { path: "notes.txt", text: "notes" },
              { path: "weights/model.bin", lfs: true, size: 4096, seed: 3 },
              // Copied in about four seconds: long enough to be seen copying.
              { path: "weights/slow.bin", lfs: true, size: 256 * 1024, seed: 4, faults: { bytesPerSecond: 64 * 1024 } },
            ],
          },
        ],
      },
    });
    server = await startServer({ env: { VELMO_PREFIX: prefix, TESSARY_UPSTREAM_ENDPOINT: hub.url } });
    token = await createToken(server.url);
    const accessToken = `hf_${token}`;
    await createRepo({ repo: { type: "model", name: model }, accessToken, hubUrl: server.url });
    await uploadFiles({
      repo: { type: "model", name: model },
      accessToken,
      hubUrl: server.url,
      files: [
        { path: "README.md", content: new Blob([readme]) },
        { path: "weights/model.bin", content: new Blob([weights]) },
        { path: markupName, content: new Blob(["x"]) },
      ],
    });
    await createRepo({ repo: { type: "dataset", name: dataset }, accessToken, hubUrl: server.url });
    await uploadFiles({
      repo: { type: "dataset", name: dataset },
      accessToken,
      hubUrl: server.url,
      files: [{ path: "rows.csv", content: new Blob(["a,b\n1,2\n"]) }],
    });
    browser = await chromium.launch({ executablePath: CHROMIUM, args: ["--no-sandbox"] });
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
    await hub?.stop();
    await removePrefix(prefix);
  });

  test("the list shows models and datasets and searches them", async () => {
    const { context, page } = await openPage("");
    await page.locator("#models a", { hasText: model }).waitFor();
    await page.locator("#datasets a", { hasText: dataset }).waitFor();
    await shot(page, "ui-list.png");

    await page.fill("#search", "tables");
    await page.click("#search-form button");
    await page.locator("#datasets a", { hasText: dataset }).waitFor();
    await page.locator("#models li", { hasText: "none" }).waitFor();
    await context.close();
  });

  test("a repository page shows revisions, the tree with markup as text, and the README rendered", async () => {
    const { context, page } = await openPage("");
    await page.click(`#models a:text-is("${model}")`);
    await page.waitForURL(/repo\.html/);
    await page.locator("#tree td.file", { hasText: "README.md" }).waitFor();
    assert.equal(await page.locator("#repo-id").textContent(), model);
    assert.deepEqual(await page.locator("#revision option").allTextContents(), ["main (branch)"]);

    // The markup in the file name is text: no element made of it, nothing run.
    const names = await page.locator("#tree td.file").allTextContents();
    assert.ok(names.includes(markupName), names.join(", "));
    assert.equal(await page.locator("#tree img, #tree script, #injected").count(), 0);
    assert.equal(await page.evaluate(() => window.injected), undefined);

    // The shared test bucket has no CORS rule: the README is read through
    // the server and rendered, its markup sanitised (the heading's id is
    // dropped, so it cannot take the page's ids).
    await page.locator("#readme .card-body h1", { hasText: "Demo" }).first().waitFor();
    assert.equal(await page.locator("#injected").count(), 0);
    assert.deepEqual(await page.locator("#readme h1").allTextContents(), ["Demo", "not a heading"]);
    await shot(page, "ui-repo.png");

    await page.click('a.dir:text-is("weights/")');
    await page.locator("#tree td.file", { hasText: "model.bin" }).waitFor();
    assert.equal(await page.locator("#tree-path").textContent(), "/weights");
    const row = page.locator("#tree tr", { hasText: "model.bin" });
    assert.equal(await row.locator("td.size").textContent(), "307.2 kB");
    await shot(page, "ui-tree.png");
    await context.close();
  });

  test("without a CORS rule a download opens the store's presigned address", async () => {
    const { context, page } = await openPage(`repo.html?type=models&id=${model}&path=weights`);
    const row = page.locator("#tree tr", { hasText: "model.bin" });
    await row.waitFor();
    // The binary file opens in a new tab, which turns into a download.
    const downloaded = new Promise((resolve) => {
      page.on("download", resolve);
      context.on("page", (opened) => opened.on("download", resolve));
    });
    await row.locator("button.download").click();
    const download = await downloaded;
    assert.ok(download.url().startsWith(`http://${store.VELMO_HOST}/`), download.url());
    assert.ok(!download.url().includes(token), "the token is not in the address");
    assert.equal(sha256(readFileSync(await download.path())), sha256(weights));
    await context.close();
  });

  test("a mirrored repository's tree is read across its pages, with LFS marks", async () => {
    const { context, page } = await openPage("repo.html?type=models&id=acme/mirrored");
    await page.locator("#tree td.file", { hasText: "notes.txt" }).waitFor();
    const rows = await page.locator("#tree tr").allTextContents();
    assert.equal(rows.length, 3, rows.join(" | "));
    assert.match(rows[0], /^weights\//);

    await page.click('a.dir:text-is("weights/")');
    const row = page.locator("#tree tr", { hasText: "model.bin" });
    await row.waitFor();
    assert.equal(await row.locator(".badge.lfs").textContent(), "LFS");
    assert.equal(await row.locator("td.size").textContent(), "4.1 kB");
    await shot(page, "ui-mirrored.png");
    await context.close();
  });

  test("a mirrored repository is marked, with which of its files the bucket holds", async () => {
    const { context, page } = await openPage("repo.html?type=models&id=acme/mirrored");
    const notes = page.locator("#tree tr", { hasText: "notes.txt" });
    await notes.locator(".badge.upstream", { hasText: "not copied yet" }).waitFor();
    assert.ok(await page.locator("#repo-origin").isVisible());
    assert.match(await page.locator("#storage-summary").textContent(), /^0 of 2 files/);

    // The first download copies the file into the bucket.
    const auth = { Authorization: `Bearer ${token}` };
    const res = await fetch(`${server.url}/acme/mirrored/resolve/main/notes.txt`, { headers: auth, redirect: "manual" });
    assert.equal(res.status, 302);
    for (let i = 0; i < 100; i += 1) {
      const stored = await (await fetch(`${server.url}/api/models/acme/mirrored/stored/main`, { headers: auth })).json();
      if (stored.files.some((f) => f.path === "notes.txt")) break;
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    await page.reload();
    await notes.locator(".badge.stored", { hasText: "in bucket" }).waitFor();
    assert.match(await page.locator("#storage-summary").textContent(), /^1 of 2 files/);
    assert.equal(await page.locator("#tree tr", { hasText: "config.json" }).locator(".badge.upstream").count(), 1);
    await shot(page, "ui-mirrored-stored.png");

    // A copy that runs while the page is open turns "in bucket" by itself.
    await page.goto(`${server.url}/ui/repo.html?type=models&id=acme/mirrored&path=weights`);
    const slow = page.locator("#tree tr", { hasText: "slow.bin" });
    await slow.locator(".badge.upstream").waitFor();
    const started = await fetch(`${server.url}/acme/mirrored/resolve/main/weights/slow.bin`, { headers: auth, redirect: "manual" });
    assert.equal(started.status, 302);
    await page.reload();
    await slow.locator(".badge.copying", { hasText: "copying" }).waitFor();
    await slow.locator(".badge.stored").waitFor({ timeout: 30000 });

    // A custom repository carries no such marks.
    await page.goto(`${server.url}/ui/repo.html?type=models&id=${model}`);
    await page.locator("#tree td.file", { hasText: "README.md" }).waitFor();
    await page.waitForLoadState("networkidle");
    assert.equal(await page.locator("#repo-origin").isVisible(), false);
    assert.equal(await page.locator("#tree .badge.upstream, #tree .badge.stored").count(), 0);
    await context.close();
  });

  test("a mirrored repository's file is viewed through the server, read from the upstream hub", async () => {
    const { context, page } = await openPage("repo.html?type=models&id=acme/mirrored&path=config.json&view=file");
    await page.locator("#viewer td.src").first().waitFor();
    assert.deepEqual(await page.locator("#viewer td.src").allTextContents(), ["{}"]);
    assert.equal(await page.locator("#write-section").isHidden(), true);
    await context.close();
  });

  test("a repository's history links each commit to its files", async () => {
    const name = "e2e-ui/history";
    const accessToken = `hf_${token}`;
    await createRepo({ repo: { type: "model", name }, accessToken, hubUrl: server.url });
    for (const [content, commitTitle] of [
      ["first", "first version"],
      ["second!", "second version"],
    ]) {
      await uploadFiles({ repo: { type: "model", name }, accessToken, hubUrl: server.url, commitTitle, files: [{ path: "notes.txt", content: new Blob([content]) }] });
    }
    const { context, page } = await openPage(`repo.html?type=models&id=${name}`);
    await page.locator("#history li.commit", { hasText: "second version" }).waitFor();
    const titles = await page.locator("#history .commit-title").allTextContents();
    assert.deepEqual(titles.slice(0, 2), ["second version", "first version"]);
    assert.equal(await page.locator("#tree tr", { hasText: "notes.txt" }).locator("td.size").textContent(), "7 B");
    await shot(page, "ui-history.png");

    // The older commit's files, at its id.
    await page.locator("#history li.commit", { hasText: "first version" }).locator("a.commit-id").click();
    await page.waitForURL(/rev=[0-9a-f]{40}/);
    await page.locator("#tree tr", { hasText: "notes.txt" }).waitFor();
    assert.equal(await page.locator("#tree tr", { hasText: "notes.txt" }).locator("td.size").textContent(), "5 B");
    assert.match(await page.locator("#revision option:checked").textContent(), /\(commit\)$/);
    assert.equal((await page.locator("#history .commit-title").allTextContents())[0], "first version");
    await context.close();
  });

  test("errors: a wrong token, a missing repository, an unreachable server", async () => {
    let { context, page } = await openPage("", "not-a-token");
    await page.locator("#message", { hasText: "401" }).waitFor();
    assert.match(await page.locator("#message").textContent(), /refused the token/);
    await shot(page, "ui-401.png");
    await context.close();

    ({ context, page } = await openPage("repo.html?type=models&id=e2e-ui/missing"));
    await page.locator("#message", { hasText: "404" }).waitFor();
    await context.close();

    ({ context, page } = await openPage(""));
    await page.locator("#models a", { hasText: model }).waitFor();
    await page.route("**/api/**", (route) => route.abort("connectionrefused"));
    await page.click("#search-form button");
    await page.locator("#message", { hasText: "cannot be reached" }).waitFor();
    await context.close();
  });

  test("a repository page shows its visibility and a write token changes it", async () => {
    const info = async () =>
      (await fetch(`${server.url}/api/models/${model}`, { headers: { Authorization: `Bearer ${token}` } })).json();
    let { context, page } = await openPage(`repo.html?type=models&id=${model}`);
    await page.locator("#repo-visibility", { hasText: "public" }).waitFor();
    await page.click("#toggle-visibility");
    await page.locator("#message", { hasText: "private now" }).waitFor();
    await page.locator("#repo-visibility", { hasText: "private" }).waitFor();
    assert.equal((await info()).private, true);
    await shot(page, "ui-visibility.png");
    await page.click("#toggle-visibility");
    await page.locator("#repo-visibility", { hasText: "public" }).waitFor();
    assert.equal((await info()).private, false);
    await context.close();

    // A read token sees the visibility and no button to change it.
    const res = await fetch(`${server.url}/admin/tokens`, {
      method: "POST",
      headers: { ...adminHeaders(), "Content-Type": "application/json" },
      body: JSON.stringify({ name: "ui-page-reader", role: "read" }),
    });
    assert.equal(res.status, 201);
    ({ context, page } = await openPage(`repo.html?type=models&id=${model}`, (await res.json()).token));
    await page.locator("#repo-visibility", { hasText: "public" }).waitFor();
    await page.locator("#tree td.file", { hasText: "README.md" }).waitFor();
    assert.equal(await page.locator("#toggle-visibility").isHidden(), true);
    await context.close();
  });

  test("the administrator's page creates, lists, rotates and deletes named tokens", async () => {
    const { context, page } = await openPage("admin.html", null);
    await page.fill("#access-key", store.VELMO_ACCESS_KEY);
    await page.fill("#secret-key", store.VELMO_SECRET_KEY);
    await page.fill("#named-name", "ui-ci");
    await page.selectOption("#named-role", "read");
    await page.fill("#named-namespaces", "e2e-ui, lab");
    await page.click("#create-named");
    await page.locator("#message", { hasText: "created" }).waitFor();
    const first = await page.inputValue("#new-token-value");
    const row = page.locator('#token-rows tr[data-name="ui-ci"]');
    await row.waitFor();
    assert.equal(await row.locator(".role").textContent(), "read");
    assert.equal(await row.locator(".namespaces").textContent(), "e2e-ui, lab");
    // The default token is listed beside it, without a value anywhere.
    await page.locator("#token-rows tr", { hasText: "(default)" }).waitFor();
    assert.ok(!(await page.locator("#token-table").textContent()).includes(first.slice(0, 40)));
    const whoami = async (t) =>
      fetch(`${server.url}/api/whoami-v2`, { headers: { Authorization: `Bearer ${t}` } }).then(async (r) =>
        r.status === 200 ? (await r.json()).auth.accessToken.role : r.status,
      );
    assert.equal(await whoami(first), "read");

    // A name in use is refused with the server's reason.
    await page.fill("#named-name", "ui-ci");
    await page.click("#create-named");
    await page.locator("#message", { hasText: "400" }).waitFor();

    // No owners given is a token of every owner (the server refuses an
    // empty list, so the page leaves the member out).
    await page.fill("#named-name", "ui-all");
    await page.fill("#named-namespaces", "");
    await page.click("#create-named");
    await page.locator("#message", { hasText: "ui-all created" }).waitFor();
    const all = page.locator('#token-rows tr[data-name="ui-all"]');
    await all.waitFor();
    assert.equal(await all.locator(".namespaces").textContent(), "all");

    await row.locator("button.rotate").click();
    await page.locator("#message", { hasText: "rotated" }).waitFor();
    const second = await page.inputValue("#new-token-value");
    assert.notEqual(second, first);
    assert.equal(await whoami(first), 401);
    assert.equal(await whoami(second), "read");
    await shot(page, "ui-named-tokens.png");

    await row.locator("button.delete").click();
    await page.locator("#message", { hasText: "deleted" }).waitFor();
    await row.waitFor({ state: "detached" });
    assert.equal(await whoami(second), 401);
    await context.close();
  });

  test("the administrator's page rotates the token and the old one is refused", async () => {
    const { context, page } = await openPage("admin.html", null);
    await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: server.url });

    await page.fill("#access-key", store.VELMO_ACCESS_KEY);
    await page.fill("#secret-key", "wrong secret");
    await page.click("#show-token");
    await page.locator("#message", { hasText: "401" }).waitFor();

    await page.fill("#secret-key", store.VELMO_SECRET_KEY);
    await page.click("#show-token");
    await page.locator("#info-access-key", { hasText: store.VELMO_ACCESS_KEY }).waitFor();
    assert.equal(await page.locator("#new-token").isHidden(), true, "the token itself is shown only once");

    // Tokens issued within one second are the same string: rotate once the
    // second of the first one has passed.
    let fresh = token;
    while (fresh === token) {
      await page.click("#rotate-token");
      await page.locator("#message", { hasText: "rotated" }).waitFor();
      fresh = await page.inputValue("#new-token-value");
      if (fresh === token) await page.waitForTimeout(1100);
    }
    await page.click("#copy-token");
    await page.locator("#message", { hasText: "copied" }).waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), fresh);
    await shot(page, "ui-admin.png");
    // The store keys were kept nowhere.
    const kept = await page.evaluate(() => JSON.stringify({ ...sessionStorage }) + JSON.stringify({ ...localStorage }));
    assert.ok(!kept.includes(store.VELMO_SECRET_KEY));
    await context.close();

    let opened = await openPage("", token);
    await opened.page.locator("#message", { hasText: "401" }).waitFor();
    await opened.context.close();
    opened = await openPage("", fresh);
    await opened.page.locator("#models a", { hasText: model }).waitFor();
    await opened.context.close();
  });

});
