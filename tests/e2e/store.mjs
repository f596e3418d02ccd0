// Direct access to the test store for the end-to-end tests: reading what
// the server wrote and removing a test's prefix afterwards. Requests are
// signed with AWS Signature Version 4 (path style, the store keys of
// storeEnv()).
//
//   const bytes = await readObject(`${prefix}/models/acme/demo/main/a.txt`);
//   await removePrefix(prefix);
import { createHash, createHmac } from "node:crypto";

import { storeEnv } from "./harness.mjs";

const EMPTY_SHA256 = createHash("sha256").update("").digest("hex");

const hmac = (key, text) => createHmac("sha256", key).update(text).digest();
const encode = (text, keepSlash) =>
  encodeURIComponent(text)
    .replace(/[!'()*]/g, (c) => `%${c.charCodeAt(0).toString(16).toUpperCase()}`)
    .replace(keepSlash ? /%2F/g : /$^/, "/");

// One signed request; `key` is the object key ("" for the bucket).
async function storeRequest(method, key, query = {}) {
  const env = storeEnv();
  const region = "us-east-1";
  const path = `/${env.VELMO_BUCKET}/${encode(key, true)}`;
  const queryText = Object.keys(query)
    .sort()
    .map((k) => `${encode(k)}=${encode(query[k])}`)
    .join("&");
  const amzDate = new Date().toISOString().replace(/[-:]/g, "").replace(/\.\d+/, "");
  const day = amzDate.slice(0, 8);
  const headers = { host: env.VELMO_HOST, "x-amz-content-sha256": EMPTY_SHA256, "x-amz-date": amzDate };
  const names = Object.keys(headers).sort();
  const canonical = [
    method,
    path,
    queryText,
    names.map((n) => `${n}:${headers[n]}\n`).join(""),
    names.join(";"),
    EMPTY_SHA256,
  ].join("\n");
  const scope = `${day}/${region}/s3/aws4_request`;
  const toSign = ["AWS4-HMAC-SHA256", amzDate, scope, createHash("sha256").update(canonical).digest("hex")].join("\n");
  let signingKey = hmac(`AWS4${env.VELMO_SECRET_KEY}`, day);
  for (const part of [region, "s3", "aws4_request"]) signingKey = hmac(signingKey, part);
  const signature = createHmac("sha256", signingKey).update(toSign).digest("hex");
  const authorization = `AWS4-HMAC-SHA256 Credential=${env.VELMO_ACCESS_KEY}/${scope}, SignedHeaders=${names.join(";")}, Signature=${signature}`;
  const { host, ...sent } = headers;
  return fetch(`http://${host}${path}${queryText ? `?${queryText}` : ""}`, {
    method,
    headers: { ...sent, authorization },
  });
}

// The object's bytes, or null when the store has no such key.
export async function readObject(key) {
  const res = await storeRequest("GET", key);
  if (res.status === 404) return null;
  if (!res.ok) throw new Error(`GET ${key}: ${res.status} ${await res.text()}`);
  return Buffer.from(await res.arrayBuffer());
}

// Removes every object under the prefix.
export async function removePrefix(prefix) {
  for (;;) {
    const res = await storeRequest("GET", "", { "list-type": "2", prefix: `${prefix}/` });
    if (!res.ok) throw new Error(`list ${prefix}: ${res.status} ${await res.text()}`);
    const keys = [...(await res.text()).matchAll(/<Key>([^<]*)<\/Key>/g)].map((m) =>
      m[1].replace(/&amp;/g, "&").replace(/&lt;/g, "<").replace(/&gt;/g, ">").replace(/&quot;/g, '"').replace(/&apos;/g, "'"),
    );
    if (keys.length === 0) return;
    for (const key of keys) await storeRequest("DELETE", key);
  }
}

// The objects under a prefix: [{ key, size }], in key order.
export async function listObjects(prefix) {
  const out = [];
  let token = "";
  for (;;) {
    const query = { "list-type": "2", prefix };
    if (token) query["continuation-token"] = token;
    const res = await storeRequest("GET", "", query);
    if (!res.ok) throw new Error(`list ${prefix}: ${res.status} ${await res.text()}`);
    const text = await res.text();
    for (const m of text.matchAll(/<Contents>([\s\S]*?)<\/Contents>/g)) {
      const key = /<Key>([^<]*)<\/Key>/.exec(m[1])[1].replace(/&amp;/g, "&");
      const size = Number(/<Size>(\d+)<\/Size>/.exec(m[1])[1]);
      out.push({ key, size });
    }
    const next = /<NextContinuationToken>([^<]*)<\/NextContinuationToken>/.exec(text);
    if (!next || !/<IsTruncated>true<\/IsTruncated>/.test(text)) return out;
    token = next[1].replace(/&amp;/g, "&");
  }
}
