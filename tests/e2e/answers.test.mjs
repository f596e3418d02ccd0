// What the Hub's JavaScript client reads from the answers, as its documents
// say: listFiles (recursive, expanded) with folders, git ids, LFS details
// and last commits; pathsInfo; modelInfo with siblings and blobs;
// fileDownloadInfo; a second downloadFileToCacheDir from the cache;
// listModels and listDatasets right after creation; dataset URLs.
import assert from "node:assert/strict";
import { createHash, randomBytes } from "node:crypto";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";

import {
  createBranch,
  createRepo,
  datasetInfo,
  downloadFileToCacheDir,
  fileDownloadInfo,
  listDatasets,
  listFiles,
  listModels,
  modelInfo,
  pathsInfo,
  uploadFiles,
} from "@huggingface/hub";

import { createToken, skipReason, startServer } from "./harness.mjs";
import { removePrefix } from "./store.mjs";

const skip = skipReason() || false;
const sha256 = (bytes) => createHash("sha256").update(bytes).digest("hex");
// The git blob id of a regular file.
const gitBlob = (bytes) =>
  createHash("sha1").update(`blob ${bytes.length}\0`).update(bytes).digest("hex");

describe("answers the Hub client reads", { skip }, () => {
  const prefix = `e2e-answers-${randomBytes(4).toString("hex")}`;
  const repo = { type: "model", name: "team/answers" };
  const weights = randomBytes(3 * 1024 * 1024);
  const config = Buffer.from('{"layers": 2}\n');
  let hubUrl;
  let server;
  let accessToken;
  let head;
  let work;

  before(async () => {
    server = await startServer({ env: { VELMO_PREFIX: prefix, TESSARY_UPSTREAM_ENDPOINT: "http://127.0.0.1:9" } });
    hubUrl = server.url;
    accessToken = `hf_${await createToken(hubUrl)}`;
    work = mkdtempSync(join(tmpdir(), "tessary-e2e-answers-"));
  });
  after(async () => {
    await server?.stop();
    await removePrefix(prefix);
    if (work) rmSync(work, { recursive: true, force: true });
  });

  test("listModels and listDatasets show a repository right after creation", async () => {
    await createRepo({ repo, accessToken, hubUrl });
    await createRepo({ repo: { type: "dataset", name: "team/answers-data" }, accessToken, hubUrl });
    const models = [];
    for await (const m of listModels({ hubUrl, accessToken })) models.push(m.name);
    assert.deepEqual(models, ["team/answers"]);
    const datasets = [];
    for await (const d of listDatasets({ hubUrl, accessToken })) datasets.push(d.name);
    assert.deepEqual(datasets, ["team/answers-data"]);
    const info = await datasetInfo({ name: "team/answers-data", hubUrl, accessToken });
    assert.equal(info.name, "team/answers-data");
  });

  test("listFiles names folders, git ids, LFS details and last commits", async () => {
    const out = await uploadFiles({
      repo,
      accessToken,
      hubUrl,
      files: [
        { path: "config.json", content: new Blob([config]) },
        { path: "nested/deeper/weights.bin", content: new Blob([weights]) },
      ],
    });
    head = out.commit.oid;
    const entries = [];
    for await (const f of listFiles({ repo, hubUrl, accessToken, recursive: true, expand: true })) entries.push(f);
    assert.deepEqual(
      entries.map((e) => `${e.type}:${e.path}`).sort(),
      ["directory:nested", "directory:nested/deeper", "file:.gitattributes", "file:config.json", "file:nested/deeper/weights.bin"],
    );
    const bin = entries.find((e) => e.path === "nested/deeper/weights.bin");
    assert.deepEqual(bin.lfs, {
      oid: sha256(weights),
      size: weights.length,
      pointerSize: `version https://git-lfs.github.com/spec/v1\noid sha256:${sha256(weights)}\nsize ${weights.length}\n`.length,
    });
    assert.match(bin.oid, /^[0-9a-f]{40}$/);
    assert.notEqual(bin.oid, sha256(weights));
    assert.equal(bin.lastCommit.id, head);
    // Small text is a regular git file, as on the Hub: its git id is that
    // of its content, and it has no LFS member.
    const cfg = entries.find((e) => e.path === "config.json");
    assert.equal(cfg.size, config.length);
    assert.equal(cfg.oid, gitBlob(config), JSON.stringify(cfg));
    assert.equal(cfg.lfs, undefined, JSON.stringify(cfg));
  });

  test("pathsInfo answers the paths asked for, a folder as one entry", async () => {
    const items = await pathsInfo({ repo, hubUrl, accessToken, paths: ["nested", "config.json", "absent"], expand: true });
    assert.deepEqual(items.map((i) => `${i.type}:${i.path}`).sort(), ["directory:nested", "file:config.json"]);
    assert.equal(items.find((i) => i.path === "config.json").lastCommit.id, head);
  });

  test("modelInfo lists siblings, with blobs when asked", async () => {
    const info = await modelInfo({ name: repo.name, hubUrl, accessToken, additionalFields: ["siblings", "sha"] });
    assert.equal(info.sha, head);
    assert.deepEqual(info.siblings.map((s) => s.rfilename).sort(), [".gitattributes", "config.json", "nested/deeper/weights.bin"]);
    const res = await fetch(`${hubUrl}/api/models/${repo.name}?blobs=true`, { headers: { Authorization: `Bearer ${accessToken}` } });
    const withBlobs = await res.json();
    const bin = withBlobs.siblings.find((s) => s.rfilename === "nested/deeper/weights.bin");
    assert.equal(bin.size, weights.length);
    assert.equal(bin.lfs.sha256, sha256(weights));
  });

  test("fileDownloadInfo gives the size, and the etag the resolve answers", async () => {
    const info = await fileDownloadInfo({ repo, path: "nested/deeper/weights.bin", hubUrl, accessToken });
    assert.equal(info.size, weights.length);
    const res = await fetch(`${hubUrl}/${repo.name}/resolve/main/nested/deeper/weights.bin`, {
      method: "HEAD",
      headers: { Authorization: `Bearer ${accessToken}` },
      redirect: "manual",
    });
    assert.equal(res.headers.get("x-linked-etag"), `"${sha256(weights)}"`);
    assert.equal(res.headers.get("x-repo-commit"), head);
    assert.equal(await fileDownloadInfo({ repo, path: "absent.bin", hubUrl, accessToken }), null);
  });

  test("downloadFileToCacheDir a second time is served from the cache", async () => {
    const cacheDir = join(work, "cache");
    const first = await downloadFileToCacheDir({ repo, path: "nested/deeper/weights.bin", hubUrl, accessToken, cacheDir });
    assert.equal(sha256(readFileSync(first)), sha256(weights));
    assert.ok(first.includes(head), first);
    // With the server gone, only the cache can answer by the commit id.
    const second = await downloadFileToCacheDir({
      repo,
      path: "nested/deeper/weights.bin",
      revision: head,
      hubUrl: "http://127.0.0.1:9",
      accessToken,
      cacheDir,
    });
    assert.equal(second, first);
  });

  test("createRepo of an existing repository: 409, and the answer names its url", async () => {
    await assert.rejects(createRepo({ repo, accessToken, hubUrl }), (err) => err.statusCode === 409);
    const res = await fetch(`${hubUrl}/api/repos/create`, {
      method: "POST",
      headers: { Authorization: `Bearer ${accessToken}`, "Content-Type": "application/json" },
      body: JSON.stringify({ name: "answers", organization: "team", type: "model" }),
    });
    assert.equal(res.status, 409);
    assert.equal((await res.json()).url, `${hubUrl}/${repo.name}`);
  });

  test("a branch's tree and a dataset's URLs", async () => {
    await createBranch({ repo, branch: "dev", hubUrl, accessToken });
    const dev = [];
    for await (const f of listFiles({ repo, revision: "dev", hubUrl, accessToken })) dev.push(f.path);
    assert.deepEqual(dev.sort(), [".gitattributes", "config.json", "nested"]);
    const made = await createRepo({ repo: { type: "dataset", name: "team/urls" }, accessToken, hubUrl });
    assert.equal(made.repoUrl, `${hubUrl}/datasets/team/urls`);
  });
});
