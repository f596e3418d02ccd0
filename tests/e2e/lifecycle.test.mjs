// A repository's whole life with the Hub's JavaScript client and its CLI,
// as the README shows it: create, upload (library and `hfjs upload`), list
// (across pages), paths-info, describe and find, branch, download (blob,
// cache directory, snapshot, `hfjs download`), delete. Then a mirrored
// file through the fake upstream hub: the first download is redirected
// upstream, the copy lands in the bucket, and both give the same bytes.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { createHash, randomBytes } from "node:crypto";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { promisify } from "node:util";

import {
  createBranch,
  createRepo,
  deleteRepo,
  downloadFile,
  downloadFileToCacheDir,
  listFiles,
  listModels,
  modelInfo,
  pathsInfo,
  snapshotDownload,
  uploadFiles,
  whoAmI,
} from "@huggingface/hub";

import { fakeHubSkipReason, startFakeHub } from "./fakehub.mjs";
import { createToken, repoDir, skipReason, startServer, storeEnv } from "./harness.mjs";
import { readObject, removePrefix } from "./store.mjs";

const skip = skipReason() || fakeHubSkipReason() || false;
const sha256 = (bytes) => createHash("sha256").update(bytes).digest("hex");
const run = promisify(execFile);
const cli = join(repoDir, "tests", "e2e", "node_modules", "@huggingface", "hub", "dist", "cli.js");

async function issueToken(server) {
  return `hf_${await createToken(server.url)}`;
}

async function waitFor(what, check, tries = 100) {
  for (let i = 0; i < tries; i++) {
    if (await check()) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.fail(`timed out waiting for ${what}`);
}

describe("a custom repository's life with the Hub client", { skip }, () => {
  const prefix = `e2e-life-${randomBytes(4).toString("hex")}`;
  const repo = { type: "model", name: "team/life" };
  const files = {
    "README.md": Buffer.from("---\nlicense: mit\ntags: [demo]\n---\n# life\n"),
    "config.json": Buffer.from('{"hidden_size": 8}\n'),
    "weights/model.bin": randomBytes(6 * 1024 * 1024),
  };
  let server;
  let accessToken;
  let work;

  before(async () => {
    server = await startServer({ env: { VELMO_PREFIX: prefix, TESSARY_UPSTREAM_ENDPOINT: "http://127.0.0.1:9" } });
    accessToken = await issueToken(server);
    work = mkdtempSync(join(tmpdir(), "tessary-e2e-life-"));
  });
  after(async () => {
    await server?.stop();
    await removePrefix(prefix);
    if (work) rmSync(work, { recursive: true, force: true });
  });

  test("whoAmI names the token's owner", async () => {
    const me = await whoAmI({ hubUrl: server.url, accessToken });
    assert.equal(me.type, "user");
    assert.equal(me.name, storeEnv().VELMO_ACCESS_KEY);
  });

  test("create, upload, list, paths-info, describe and find", async () => {
    const hubUrl = server.url;
    await createRepo({ repo, accessToken, hubUrl });
    await uploadFiles({
      repo,
      accessToken,
      hubUrl,
      files: Object.entries(files).map(([path, bytes]) => ({ path, content: new Blob([bytes]) })),
    });

    const listed = [];
    for await (const f of listFiles({ repo, hubUrl, accessToken, recursive: true })) listed.push(`${f.type}:${f.path}`);
    // A recursive listing names files and folders, as the Hub's does.
    // With the .gitattributes a new repository starts with, as on the Hub.
    assert.deepEqual(listed.sort(), [
      "directory:weights",
      "file:.gitattributes",
      "file:README.md",
      "file:config.json",
      "file:weights/model.bin",
    ]);

    const items = await pathsInfo({ repo, hubUrl, accessToken, paths: ["weights/model.bin", "config.json"], expand: true });
    const bin = items.find((i) => i.path === "weights/model.bin");
    assert.equal(bin.size, files["weights/model.bin"].length);
    assert.equal(items.find((i) => i.path === "config.json").size, files["config.json"].length);

    const info = await modelInfo({ name: repo.name, hubUrl, accessToken });
    assert.equal(info.name, repo.name);

    await waitFor("listModels to find the repository", async () => {
      for await (const m of listModels({ hubUrl, accessToken, search: { query: "life" } })) if (m.name === repo.name) return true;
      return false;
    });
  });

  test("downloadFile, downloadFileToCacheDir and snapshotDownload give the bytes back", async () => {
    const hubUrl = server.url;
    for (const [path, bytes] of Object.entries(files)) {
      const blob = await downloadFile({ repo, path, hubUrl, accessToken, xet: false });
      assert.equal(sha256(Buffer.from(await blob.arrayBuffer())), sha256(bytes), path);
    }
    const cacheDir = join(work, "cache");
    const cached = await downloadFileToCacheDir({ repo, path: "config.json", hubUrl, accessToken, cacheDir });
    assert.equal(sha256(readFileSync(cached)), sha256(files["config.json"]));

    const snapshot = await snapshotDownload({ repo, hubUrl, accessToken, cacheDir: join(work, "snapshots") });
    for (const [path, bytes] of Object.entries(files)) {
      assert.equal(sha256(readFileSync(join(snapshot, path))), sha256(bytes), path);
    }
  });

  test("a branch gets its own files", async () => {
    const hubUrl = server.url;
    await createBranch({ repo, branch: "dev", hubUrl, accessToken });
    const dev = Buffer.from("only on dev\n");
    await uploadFiles({ repo, branch: "dev", hubUrl, accessToken, files: [{ path: "dev.txt", content: new Blob([dev]) }] });
    const blob = await downloadFile({ repo, path: "dev.txt", revision: "dev", hubUrl, accessToken, xet: false });
    assert.equal(Buffer.from(await blob.arrayBuffer()).toString(), dev.toString());
    assert.equal(await downloadFile({ repo, path: "dev.txt", hubUrl, accessToken, xet: false }), null);
  });

  test("the hfjs CLI uploads and downloads a folder", async () => {
    const env = { ...process.env, HF_ENDPOINT: server.url, HF_TOKEN: accessToken };
    const folder = join(work, "folder");
    mkdirSync(join(folder, "sub"), { recursive: true });
    writeFileSync(join(folder, "a.txt"), "a from the cli\n");
    writeFileSync(join(folder, "sub", "b.txt"), "b from the cli\n");
    await run(process.execPath, [cli, "upload", "team/cli", folder, "--quiet"], { env });
    const b = Buffer.from("b from the cli\n");
    assert.equal((await readObject(`${prefix}/repos/models/team/cli/objects/${sha256(b)}`)).toString(), b.toString());
    // Small text is kept as regular git files, as on the Hub; the same
    // folder uploads again.
    const listed = [];
    for await (const f of listFiles({ repo: { type: "model", name: "team/cli" }, hubUrl: server.url, accessToken, recursive: true }))
      listed.push(f);
    assert.equal(listed.find((f) => f.path === "sub/b.txt").lfs, undefined, JSON.stringify(listed));
    await run(process.execPath, [cli, "upload", "team/cli", folder, "--quiet"], { env });

    const into = join(work, "cli-download");
    await run(process.execPath, [cli, "download", "team/cli", "--local-dir", into, "--quiet"], { env });
    assert.equal(readFileSync(join(into, "a.txt"), "utf8"), "a from the cli\n");
    assert.equal(readFileSync(join(into, "sub", "b.txt"), "utf8"), "b from the cli\n");
  });

  test("deleteRepo removes the repository", async () => {
    const hubUrl = server.url;
    await deleteRepo({ repo, hubUrl, accessToken });
    await assert.rejects(modelInfo({ name: repo.name, hubUrl, accessToken }));
    await assert.rejects(downloadFile({ repo, path: "config.json", hubUrl, accessToken, xet: false }), /not found/);
    const key = `${prefix}/repos/models/team/life/objects/${sha256(files["config.json"])}`;
    assert.equal(await readObject(key).catch(() => null), null);
  });
});

describe("a mirrored file with the Hub client", { skip }, () => {
  const prefix = `e2e-mirror-${randomBytes(4).toString("hex")}`;
  const repo = { type: "model", name: "acme/mirrored" };
  let hub;
  let server;
  let accessToken;

  before(async () => {
    hub = await startFakeHub({
      config: { repos: [{ id: "acme/mirrored", files: [{ path: "model.bin", lfs: true, size: 3 * 1024 * 1024, seed: 5 }] }] },
    });
    server = await startServer({ env: { VELMO_PREFIX: prefix, TESSARY_UPSTREAM_ENDPOINT: hub.url } });
    accessToken = await issueToken(server);
  });
  after(async () => {
    await server?.stop();
    await hub?.stop();
    await removePrefix(prefix);
  });

  test("the first download comes from upstream, later ones from the bucket, byte for byte", async () => {
    const upstream = Buffer.from(await (await fetch(`${hub.url}/acme/mirrored/resolve/main/model.bin`)).arrayBuffer());
    assert.equal(upstream.length, 3 * 1024 * 1024);

    const first = await downloadFile({ repo, path: "model.bin", hubUrl: server.url, accessToken, xet: false });
    assert.equal(sha256(Buffer.from(await first.arrayBuffer())), sha256(upstream));

    await waitFor("the copy in the bucket", async () => {
      const res = await fetch(`${server.url}/acme/mirrored/resolve/main/model.bin`, {
        method: "HEAD",
        headers: { Authorization: `Bearer ${accessToken}` },
        redirect: "manual",
      });
      const to = res.headers.get("location") || "";
      return to !== "" && !to.startsWith(hub.url);
    });
    const again = await downloadFile({ repo, path: "model.bin", hubUrl: server.url, accessToken, xet: false });
    assert.equal(sha256(Buffer.from(await again.arrayBuffer())), sha256(upstream));
  });
});
