// The fake upstream hub speaks well enough for the Hub's own JavaScript
// client: the mirrored flows of the other end-to-end tests go through it.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { after, before, describe, test } from "node:test";

import { downloadFile, fileDownloadInfo, listFiles, modelInfo, pathsInfo } from "@huggingface/hub";

import { fakeHubSkipReason, startFakeHub } from "./fakehub.mjs";

const skip = fakeHubSkipReason() || false;
const repo = { type: "model", name: "acme/demo" };
const LFS_SIZE = 3 * 1024 * 1024 + 5;

describe("the fake upstream hub with the Hub client", { skip }, () => {
  let hub;

  before(async () => {
    hub = await startFakeHub({
      config: {
        treePageSize: 2,
        repos: [
          {
            id: "acme/demo",
            files: [
              { path: "config.json", text: '{"model_type":"bert"}' },
              { path: "weights/model.bin", lfs: true, size: LFS_SIZE, seed: 11 },
              { path: "weights/extra.bin", lfs: true, size: 1000, seed: 12 },
            ],
          },
        ],
      },
    });
  });
  after(async () => {
    await hub?.stop();
  });

  test("modelInfo, paged listFiles and pathsInfo", async () => {
    const info = await modelInfo({ name: "acme/demo", hubUrl: hub.url });
    assert.equal(info.name, "acme/demo");

    const files = [];
    for await (const f of listFiles({ repo, hubUrl: hub.url, recursive: true })) files.push(`${f.type}:${f.path}`);
    assert.deepEqual(files, ["file:config.json", "directory:weights", "file:weights/extra.bin", "file:weights/model.bin"]);

    const items = await pathsInfo({ repo, hubUrl: hub.url, paths: ["weights/model.bin", "weights"], expand: true });
    assert.deepEqual(items.map((i) => i.path).sort(), ["weights", "weights/model.bin"]);
    const lfs = items.find((i) => i.path === "weights/model.bin");
    assert.equal(lfs.lfs.size, LFS_SIZE);
    assert.ok(lfs.lastCommit.date instanceof Date && !Number.isNaN(lfs.lastCommit.date.getTime()));
  });

  test("downloadFile follows the CDN redirect and gets the announced bytes", async () => {
    const [item] = await pathsInfo({ repo, hubUrl: hub.url, paths: ["weights/model.bin"] });
    const blob = await downloadFile({ repo, hubUrl: hub.url, path: "weights/model.bin" });
    const bytes = Buffer.from(await blob.arrayBuffer());
    assert.equal(bytes.length, LFS_SIZE);
    assert.equal(createHash("sha256").update(bytes).digest("hex"), item.lfs.oid);

    const small = await downloadFile({ repo, hubUrl: hub.url, path: "config.json" });
    assert.equal(await small.text(), '{"model_type":"bert"}');
    assert.equal(await fileDownloadInfo({ repo, hubUrl: hub.url, path: "missing.txt" }), null);

    const counts = JSON.parse(await hub.command("counts"));
    assert.ok(counts.cdnGet >= 2, JSON.stringify(counts));
  });
});
