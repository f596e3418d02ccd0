// Long listings through the Hub's JavaScript client: listFiles follows the
// pages of a recursive tree (1,000 items a page, 50 expanded) and gets
// every file and folder once, in order; modelInfo's siblings name every
// file.
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { after, before, describe, test } from "node:test";

import { createRepo, listFiles, modelInfo, uploadFiles } from "@huggingface/hub";

import { createToken, skipReason, startServer } from "./harness.mjs";
import { removePrefix } from "./store.mjs";

const skip = skipReason() || false;

describe("long listings with the Hub client", { skip }, () => {
  const prefix = `e2e-listing-${randomBytes(4).toString("hex")}`;
  const repo = { type: "model", name: "team/many" };
  // 1,234 files in 13 folders, and names where git's order and byte order
  // of the names part: the folder "a" sorts as "a/", after "a-b/c" and
  // "a.txt", right before "a/x".
  const paths = [];
  for (let i = 0; i < 1234; i++) paths.push(`data/shard${Math.floor(i / 100)}/part-${i}.txt`);
  paths.push("a-b/c", "a.txt", "a/x");
  const folders = new Set();
  for (const p of paths) {
    const parts = p.split("/");
    for (let i = 1; i < parts.length; i++) folders.add(parts.slice(0, i).join("/"));
  }
  const byteOrder = (a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b));
  // What the repository holds: the uploaded files and the .gitattributes
  // its creation wrote.
  const held = [...paths, ".gitattributes"];
  // Git's order: depth first, a folder (compared as its name with "/")
  // right before what it holds.
  const keyOf = (item) => (item.startsWith("directory:") ? `${item.slice(10)}/` : item.slice(5));
  const want = [...held.map((p) => `file:${p}`), ...[...folders].map((d) => `directory:${d}`)].sort((a, b) =>
    byteOrder(keyOf(a), keyOf(b)),
  );
  let hubUrl;
  let server;
  let accessToken;

  before(async () => {
    server = await startServer({ env: { VELMO_PREFIX: prefix, TESSARY_UPSTREAM_ENDPOINT: "http://127.0.0.1:9" } });
    hubUrl = server.url;
    accessToken = `hf_${await createToken(hubUrl)}`;
    await createRepo({ repo, accessToken, hubUrl });
    await uploadFiles({
      repo,
      accessToken,
      hubUrl,
      files: paths.map((p) => ({ path: p, content: new Blob([p]) })),
    });
  });
  after(async () => {
    await server?.stop();
    await removePrefix(prefix);
  });

  test("listFiles gets every file and folder of a recursive tree once, in order", async () => {
    for (const expand of [false, true]) {
      const listed = [];
      for await (const f of listFiles({ repo, hubUrl, accessToken, recursive: true, expand })) {
        listed.push(`${f.type}:${f.path}`);
        if (expand) assert.match(f.lastCommit?.id ?? "", /^[0-9a-f]{40}$/, f.path);
      }
      assert.deepEqual(listed, want, `expand=${expand}`);
    }
    const top = [];
    for await (const f of listFiles({ repo, hubUrl, accessToken, path: "data/shard3" })) top.push(f.path);
    assert.equal(top.length, 100);
  });

  test("modelInfo's siblings name every file", async () => {
    const info = await modelInfo({ name: repo.name, hubUrl, accessToken, additionalFields: ["siblings"] });
    assert.deepEqual(
      info.siblings.map((s) => s.rfilename),
      [...held].sort(byteOrder),
    );
  });
});
