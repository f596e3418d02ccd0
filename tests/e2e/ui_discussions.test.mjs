// The web page's discussions and pull requests in a real browser (Debian's
// chromium, headless) against the real server and the shared store: the
// list with its filters, a pull request's conversation and files changed
// (a line diff of a text file, sha256 and size of an LFS file), commenting
// and merging from the page, the server's refusal of a merge shown as it
// gave it, closing and reopening, a new discussion, and hostile comments
// and titles that run nothing. Screenshots go to e2e-artifacts/ beside the
// server binary.
import assert from "node:assert/strict";
import { createHash, randomBytes } from "node:crypto";
import { existsSync, mkdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { after, before, describe, test } from "node:test";

import { commit, createRepo } from "@huggingface/hub";
import { chromium } from "playwright-core";

import { adminHeaders, binaryPath, createToken, skipReason, startServer } from "./harness.mjs";
import { removePrefix } from "./store.mjs";

const CHROMIUM = process.env.TESSARY_CHROMIUM || "/usr/bin/chromium";
const skip = skipReason() || (existsSync(CHROMIUM) ? false : `no browser at ${CHROMIUM} (apt-get install chromium)`);
const sha256 = (bytes) => createHash("sha256").update(bytes).digest("hex");

const NOTES = "one\ntwo\nthree\nfour\nfive\nsix\nseven\neight\nnine\nten\n";
// Each must leave its "safe-N" text and run nothing.
const HOSTILE_COMMENT = [
  "safe-1 <script>window.__pwned = 1</script>",
  'safe-2 <img src=x onerror="window.__pwned = 2"> <b onmouseover="window.__pwned = 2">b</b>',
  "safe-3 [a](javascript:window.__pwned=3) <a href=\"JaVaScRiPt&#58;window.__pwned=3\">b</a> <a href=\" javascript:window.__pwned=3\">c</a>",
  'safe-4 <svg onload="window.__pwned=4"></svg><iframe src="javascript:window.__pwned=4"></iframe>',
].join("\n\n");
const HOSTILE_TITLE = '<img src=x onerror="window.__pwned=9"> ask';

describe("the web page's discussions and pull requests", { skip }, () => {
  const prefix = `e2e-uid-${randomBytes(4).toString("hex")}`;
  const artifacts = join(dirname(binaryPath()), "e2e-artifacts");
  const repo = { type: "model", name: "e2e-talk/model" };
  const weights = randomBytes(4096);
  let server;
  let token;
  let accessToken;
  let browser;

  const api = async (method, path, body) => {
    const res = await fetch(`${server.url}/api/models/${repo.name}${path}`, {
      method,
      headers: { Authorization: `Bearer ${accessToken}`, "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    return { status: res.status, json: await res.json().catch(() => null) };
  };
  const openPr = async (title, operations) => {
    const out = await commit({ repo, accessToken, hubUrl: server.url, title, isPullRequest: true, operations });
    return Number(out.pullRequestUrl.split("/").pop());
  };

  // A fresh tab with the token pasted, at `path`. With `withoutPolicy` the
  // page's Content-Security-Policy is taken off its answers, so what keeps
  // a comment from running is the sanitiser alone.
  async function openPage(path, { withoutPolicy = false, as = token } = {}) {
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
    await page.fill("#token", as);
    await page.click("#token-form button[type=submit]");
    await page.goto(`${server.url}/ui/${path}`);
    return { context, page, problems };
  }
  const shot = (page, name) => page.screenshot({ path: join(artifacts, name), fullPage: true });
  const prPage = (num) => `repo.html?type=models&id=${repo.name}&view=discussion&num=${num}`;

  let first;
  let second;
  let plain;
  before(async () => {
    mkdirSync(artifacts, { recursive: true });
    server = await startServer({ env: { VELMO_PREFIX: prefix, TESSARY_UPSTREAM_ENDPOINT: "http://127.0.0.1:9" } });
    token = await createToken(server.url);
    accessToken = `hf_${token}`;
    await createRepo({ repo, accessToken, hubUrl: server.url, files: [{ path: "notes.txt", content: new Blob([NOTES]) }] });
    first = await openPr("Sharper notes and weights", [
      { operation: "addOrUpdate", path: "notes.txt", content: new Blob([NOTES.replace("three", "THREE") + "eleven\n"]) },
      { operation: "addOrUpdate", path: "added.txt", content: new Blob(["a new file\n"]) },
      { operation: "addOrUpdate", path: "weights.safetensors", content: new Blob([weights]) },
    ]);
    second = await openPr("Other notes", [{ operation: "addOrUpdate", path: "notes.txt", content: new Blob([NOTES.replace("three", "3")]) }]);
    const made = await api("POST", "/discussions", { title: HOSTILE_TITLE, description: "a plain question" });
    assert.equal(made.status, 200);
    plain = made.json.num;
    assert.equal((await api("POST", `/discussions/${first}/comment`, { comment: HOSTILE_COMMENT })).status, 200);
    browser = await chromium.launch({ executablePath: CHROMIUM, args: ["--no-sandbox"] });
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
    await removePrefix(prefix);
  });

  test("the list shows status, kind, title, author and number, and filters by both", async () => {
    const { context, page, problems } = await openPage(`repo.html?type=models&id=${repo.name}`);
    await page.click("#tab-discussions");
    await page.locator("#discussions li.discussion").first().waitFor();
    const rows = await page.locator("#discussions li.discussion").evaluateAll((items) =>
      items.map((li) => ({ num: li.dataset.num, badges: [...li.querySelectorAll(".badge")].map((b) => b.textContent), title: li.querySelector("a").textContent })),
    );
    assert.deepEqual(rows, [
      { num: String(plain), badges: ["open", "discussion"], title: HOSTILE_TITLE },
      { num: String(second), badges: ["open", "pull request"], title: "Other notes" },
      { num: String(first), badges: ["open", "pull request"], title: "Sharper notes and weights" },
    ]);
    assert.match(await page.locator(`#discussions li[data-num="${first}"] .hint`).textContent(), new RegExp(`#${first} by \\S+`));
    // The title with markup is text: no image was made of it.
    assert.equal(await page.locator("#discussions img").count(), 0);
    await page.selectOption("#filter-kind", "pull_request");
    await page.waitForURL(/kind=pull_request/);
    await page.locator("#discussions li.discussion").first().waitFor();
    assert.deepEqual(await page.locator("#discussions li.discussion").evaluateAll((l) => l.map((li) => li.dataset.num)), [String(second), String(first)]);
    await page.selectOption("#filter-status", "closed");
    await page.waitForURL(/status=closed/);
    await page.locator("#discussions li.hint", { hasText: "none" }).waitFor();
    await shot(page, "ui-discussions-closed-none.png");
    await page.goto(`${server.url}/ui/repo.html?type=models&id=${repo.name}&view=discussions`);
    await page.locator("#discussions li.discussion").first().waitFor();
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.deepEqual(await page.evaluate(() => window.__violations), []);
    assert.deepEqual(problems, []);
    await shot(page, "ui-discussions-list.png");
    await context.close();
  });

  test("a pull request shows its commit, a line diff of text and the sha256 of LFS files; hostile comments run nothing", async () => {
    const { context, page, problems } = await openPage(prPage(first), { withoutPolicy: true });
    // The control: on this page an event handler put in as it is runs.
    await page.evaluate(() => document.body.insertAdjacentHTML("beforeend", '<img hidden src=x onerror="window.__control = 1">'));
    await page.waitForFunction(() => window.__control === 1);
    await page.locator("#pr-files .change").first().waitFor();
    assert.equal(await page.locator("#discussion-title").textContent(), "Sharper notes and weights");
    assert.equal(await page.locator("#discussion-status").textContent(), "open");
    assert.match(await page.locator("#discussion-byline").textContent(), new RegExp(`from refs/pr/${first} onto main`));
    assert.equal(await page.locator("#events .event.commit .commit-title").textContent(), "Sharper notes and weights");
    const blocks = await page.locator("#pr-files .change").evaluateAll((bs) => bs.map((b) => [b.dataset.path, b.querySelector(".badge").textContent]));
    assert.deepEqual(blocks.sort(), [["added.txt", "added"], ["notes.txt", "changed"], ["weights.safetensors", "added"]]);
    const notes = page.locator('#pr-files .change[data-path="notes.txt"]');
    assert.deepEqual(await notes.locator("tr.del td.src").allTextContents(), ["three"]);
    assert.deepEqual(await notes.locator("tr.add td.src").allTextContents(), ["THREE", "eleven"]);
    assert.deepEqual(await notes.locator("tr.add td.ln:nth-child(2)").allTextContents(), ["3", "11"]);
    const lfs = page.locator('#pr-files .change[data-path="weights.safetensors"]');
    assert.equal(await lfs.locator(".badge.lfs").count(), 1);
    assert.equal(await lfs.locator(".after").textContent(), `after: 4.1 kB, sha256 ${sha256(weights)}`);
    assert.equal(await lfs.locator("table").count(), 0);

    const comment = page.locator("#events .event.comment .card-body").last();
    await comment.locator("text=safe-4").waitFor();
    await page.mouse.move(300, 300);
    const found = await comment.evaluate((node) => ({
      text: ["safe-1", "safe-2", "safe-3", "safe-4"].every((t) => node.textContent.includes(t)),
      dangerous: node.querySelectorAll("script, svg, iframe, [onerror], [onload], [onmouseover], [style]").length,
      badLinks: [...node.querySelectorAll("[href], [src]")].map((n) => n.getAttribute("href") || n.getAttribute("src") || "").filter((u) => /^\s*(javascript|vbscript|data):/i.test(u)),
      links: node.querySelectorAll("a").length,
      pwned: window.__pwned,
    }));
    assert.deepEqual(found, { text: true, dangerous: 0, badLinks: [], links: 3, pwned: undefined });
    // A click on what was a javascript: link runs nothing either.
    await comment.locator("a", { hasText: "a" }).first().click();
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.deepEqual(problems, []);
    await shot(page, "ui-pull-request.png");
    await context.close();
  });

  test("a comment and the merge from the page; main then has the files", async () => {
    const { context, page, problems } = await openPage(prPage(first));
    await page.locator("#comment-form").waitFor();
    await page.fill("#comment-text", "Looks **good** to me, see `notes.txt`.");
    await page.click("#comment-form button[type=submit]");
    await page.locator("#events .event.comment strong", { hasText: "good" }).waitFor();
    assert.equal(await page.locator("#events .event.comment code", { hasText: "notes.txt" }).count(), 1);
    assert.equal(await page.inputValue("#comment-text"), "");
    await shot(page, "ui-pull-request-commented.png");

    await page.click("#merge-button");
    await page.locator("#message", { hasText: "Merged." }).waitFor();
    assert.equal(await page.locator("#discussion-status").textContent(), "merged");
    assert.equal(await page.locator("#merge-button").isHidden(), true);
    assert.equal(await page.locator("#status-button").isHidden(), true);
    assert.match(await page.locator("#events .event.status-change").last().textContent(), /merged this pull request/);
    const details = await api("GET", `/discussions/${first}`);
    assert.equal(details.json.status, "merged");
    assert.equal((await page.locator("#discussion-byline .merge-commit").textContent()), details.json.changes.mergeCommitId.slice(0, 8));
    const main = await fetch(`${server.url}/api/models/${repo.name}/tree/main`, { headers: { Authorization: `Bearer ${accessToken}` } }).then((r) => r.json());
    assert.deepEqual(main.map((f) => f.path).sort(), [".gitattributes", "added.txt", "notes.txt", "weights.safetensors"]);
    assert.deepEqual(problems, []);
    await shot(page, "ui-pull-request-merged.png");
    await context.close();
  });

  test("a merge the server refuses shows its reason; close and reopen from the page", async () => {
    const { context, page, problems } = await openPage(prPage(second));
    await page.locator("#merge-button").waitFor();
    // The first pull request changed notes.txt on main meanwhile.
    await page.locator("#discussion-conflicts", { hasText: "notes.txt" }).waitFor();
    await page.click("#merge-button");
    await page.locator("#message.error").waitFor();
    assert.match(await page.locator("#message").textContent(), /409.*conflicts with main in: notes\.txt/);
    assert.equal(await page.locator("#discussion-status").textContent(), "open");
    await shot(page, "ui-pull-request-refused.png");
    await page.click("#status-button");
    await page.locator("#message", { hasText: "Closed." }).waitFor();
    assert.equal(await page.locator("#discussion-status").textContent(), "closed");
    assert.equal(await page.locator("#status-button").textContent(), "Reopen");
    assert.equal(await page.locator("#merge-button").isHidden(), true);
    await page.click("#status-button");
    await page.locator("#message", { hasText: "Reopened." }).waitFor();
    assert.equal(await page.locator("#discussion-status").textContent(), "open");
    assert.deepEqual(await page.locator("#events .event.status-change").allTextContents().then((t) => t.map((s) => s.split(",")[0].replace(/^\S+ /, ""))), ["closed this", "reopened this"]);
    assert.deepEqual(problems, []);
    await context.close();
  });

  test("a token the server does not let merge sees the server's reason; a read token gets no merge button", async () => {
    const named = async (name, role, namespaces) => {
      const res = await fetch(`${server.url}/admin/tokens`, {
        method: "POST",
        headers: { ...adminHeaders(), "Content-Type": "application/json" },
        body: JSON.stringify({ name, role, namespaces }),
      });
      assert.equal(res.status, 201);
      return (await res.json()).token;
    };
    // A write token of another owner: its role offers the merge, the server refuses it.
    const elsewhere = await named(`w${randomBytes(3).toString("hex")}`, "write", ["somebody-else"]);
    const { context, page, problems } = await openPage(prPage(second), { as: elsewhere });
    await page.locator("#merge-button").waitFor();
    await page.click("#merge-button");
    await page.locator("#message.error").waitFor();
    assert.match(await page.locator("#message").textContent(), /^Not allowed with this token \(403\): .+/);
    assert.equal((await api("GET", `/discussions/${second}`)).json.status, "open");
    await shot(page, "ui-pull-request-forbidden.png");
    await context.close();
    const reader = await named(`r${randomBytes(3).toString("hex")}`, "read");
    const view = await openPage(prPage(second), { as: reader });
    await view.page.locator("#comment-form").waitFor();
    assert.equal(await view.page.locator("#merge-button").isHidden(), true);
    assert.deepEqual([...problems, ...view.problems], []);
    await view.context.close();
  });

  test("a new discussion from the page, and its title changed", async () => {
    const { context, page, problems } = await openPage(`repo.html?type=models&id=${repo.name}&view=new-discussion`);
    await page.fill("#new-title", "How was it trained?");
    await page.fill("#new-description", "Which *data*?");
    await page.click("#new-discussion-form button[type=submit]");
    await page.waitForURL(/view=discussion&num=\d+/);
    await page.locator("#events .event.comment em", { hasText: "data" }).waitFor();
    assert.equal(await page.locator("#discussion-title").textContent(), "How was it trained?");
    assert.equal(await page.locator("#pr-files-section").isHidden(), true);
    await page.click("#rename-button");
    await page.fill("#title-input", "How was it trained, and on what?");
    await page.click("#title-form button[type=submit]");
    await page.locator("#events .event.title-change").waitFor();
    assert.equal(await page.locator("#discussion-title").textContent(), "How was it trained, and on what?");
    const num = Number(new URL(page.url()).searchParams.get("num"));
    assert.equal((await api("GET", `/discussions/${num}`)).json.title, "How was it trained, and on what?");
    assert.deepEqual(problems, []);
    await shot(page, "ui-discussion-new.png");
    await context.close();
  });
});
