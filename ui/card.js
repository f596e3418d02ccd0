// Model and dataset cards: a README's YAML front matter as metadata and its
// Markdown (GitHub-flavoured, by marked) as HTML sanitised by DOMPurify
// before it becomes part of the page. Whatever the README holds, what is
// put into the page has no script, no event handler, no form, no style, no
// inline SVG or MathML, no id or class that could reach the page's own
// rules, and no javascript:, data: or other URL of a scheme that could run
// or hide something; the page's Content-Security-Policy (no inline script
// or style, images only from this server) holds behind that. Links and
// images relative to the repository lead to its files through this server.
"use strict";

// The front matter and the Markdown after it.
function splitFrontMatter(text) {
  const match = /^\uFEFF?---[ \t]*\r?\n([\s\S]*?)\r?\n---[ \t]*(?:\r?\n|$)/.exec(text);
  if (!match) return { meta: null, body: text, metaError: "" };
  let meta = null;
  let metaError = "";
  try {
    // js-yaml's default schema makes plain data only (no functions, no tags
    // that build objects).
    meta = jsyaml.load(match[1]);
  } catch (err) {
    metaError = `The front matter is not valid YAML: ${err.message}`;
  }
  if (meta === null || typeof meta !== "object" || Array.isArray(meta)) meta = null;
  return { meta, body: text.slice(match[0].length), metaError };
}

// The values of a front matter member as a list of strings.
function metaList(meta, name) {
  const value = meta ? meta[name] : undefined;
  const list = Array.isArray(value) ? value : value === undefined || value === null ? [] : [value];
  return list
    .map((v) => (typeof v === "string" || typeof v === "number" || typeof v === "boolean" ? String(v) : ""))
    .filter(Boolean);
}

// The metadata the Hub shows beside a card, as a definition list.
const CARD_FIELDS = [
  ["license", "License"],
  ["library_name", "Library"],
  ["pipeline_tag", "Task"],
  ["base_model", "Base model"],
  ["datasets", "Datasets"],
  ["language", "Languages"],
  ["metrics", "Metrics"],
  ["tags", "Tags"],
];

function cardMetadata(meta) {
  const box = el("dl", { class: "card-meta" });
  if (!meta) return box;
  for (const [name, label] of CARD_FIELDS) {
    const values = metaList(meta, name);
    if (values.length === 0) continue;
    box.append(el("dt", { text: label }), el("dd", {}, ...values.map((v) => el("span", { class: "tag", text: v }))));
  }
  return box;
}

// The ids of a card's headings begin with this.
const ANCHOR_PREFIX = "user-content-";

// URL schemes a link in a card may have; anything else (javascript:,
// data:, vbscript:, file:, blob:...) is removed.
const SAFE_LINK = /^(?:https?:|mailto:)/i;
const HAS_SCHEME = /^[a-z][a-z0-9+.-]*:/i;

// A path relative to the card's folder, resolved inside the repository
// (".." never leaves it); null for an address of its own (a scheme, "//").
function repoRelative(href, folder) {
  if (HAS_SCHEME.test(href) || href.startsWith("//")) return null;
  const [pathPart, fragment = ""] = href.split("#", 2);
  const clean = pathPart.split("?")[0];
  if (clean === "") return { path: null, fragment };
  const parts = clean.startsWith("/") ? [] : folder ? folder.split("/") : [];
  for (const segment of clean.split("/")) {
    if (segment === "" || segment === ".") continue;
    if (segment === "..") parts.pop();
    else {
      try {
        parts.push(decodeURIComponent(segment));
      } catch {
        parts.push(segment);
      }
    }
  }
  return { path: parts.join("/"), fragment };
}

const SANITIZE = {
  USE_PROFILES: { html: true },
  FORBID_TAGS: ["style", "form", "input", "button", "textarea", "select", "option", "iframe", "frame", "object",
    "embed", "link", "meta", "base", "svg", "math", "template", "dialog", "video", "audio", "source", "track",
    "picture", "canvas", "marquee", "noscript"],
  FORBID_ATTR: ["style", "class", "id", "name", "srcset", "background", "formaction", "action", "ping", "popover",
    "tabindex", "accesskey", "autofocus", "contenteditable", "draggable", "hidden"],
  ALLOW_DATA_ATTR: false,
  ALLOW_ARIA_ATTR: false,
  RETURN_DOM_FRAGMENT: true,
};

// Renders `text` (a README) for the repository `ctx` ({type, id, revision,
// folder, fileLink(path), fileBytes(path)}) into a fragment.
function renderCard(text, ctx) {
  const { meta, body, metaError } = splitFrontMatter(text);
  const card = renderMarkdown(body, ctx);
  const parts = [];
  if (metaError) parts.push(el("p", { class: "hint", text: metaError }));
  if (meta) parts.push(cardMetadata(meta));
  parts.push(card);
  return { nodes: parts, meta };
}

// Markdown (no front matter: a comment's text) rendered and sanitised as a
// card's body is, into a div.card-body.
function renderMarkdown(body, ctx) {
  const html = marked.parse(body, { gfm: true, breaks: false, async: false });
  const images = [];
  DOMPurify.addHook("afterSanitizeAttributes", (node) => {
    if (node.nodeName === "A" && node.hasAttribute("href")) {
      const href = node.getAttribute("href").trim();
      const inside = repoRelative(href, ctx.folder);
      if (href.startsWith("#")) {
        // An anchor of the card: kept.
      } else if (inside && inside.path !== null) {
        node.setAttribute("href", ctx.fileLink(inside.path));
      } else if (SAFE_LINK.test(href)) {
        node.setAttribute("target", "_blank");
        node.setAttribute("rel", "noopener noreferrer nofollow");
      } else {
        node.removeAttribute("href");
      }
    }
    if (node.nodeName === "IMG") {
      const src = (node.getAttribute("src") || "").trim();
      node.removeAttribute("src");
      const inside = repoRelative(src, ctx.folder);
      if (inside && inside.path) images.push({ node, path: inside.path });
      else if (SAFE_LINK.test(src)) node.setAttribute("data-external", src);
    }
    // Sizes only as numbers (a card may size its images, not the page).
    for (const name of ["width", "height"])
      if (node.hasAttribute(name) && !/^\d{1,4}%?$/.test(node.getAttribute(name))) node.removeAttribute(name);
  });
  let fragment;
  try {
    fragment = DOMPurify.sanitize(html, SANITIZE);
  } finally {
    DOMPurify.removeHook("afterSanitizeAttributes");
  }
  // Images from elsewhere are not loaded (the policy allows none, and they
  // would tell another site who reads the card): a link stands in.
  for (const img of fragment.querySelectorAll("img[data-external]")) {
    const href = img.getAttribute("data-external");
    img.replaceWith(
      el("a", { href, target: "_blank", rel: "noopener noreferrer nofollow", class: "external-image" }, `[image: ${img.getAttribute("alt") || href}]`),
    );
  }
  // Headings get ids under a prefix of their own (as GitHub gives them), so
  // a card's table of contents works and no id of the page can be taken.
  const used = new Map();
  for (const heading of fragment.querySelectorAll("h1, h2, h3, h4, h5, h6")) {
    const slug = heading.textContent.trim().toLowerCase().replace(/[^\p{L}\p{N}\s_-]/gu, "").replace(/\s+/g, "-") || "section";
    const n = used.get(slug) || 0;
    used.set(slug, n + 1);
    heading.id = `${ANCHOR_PREFIX}${slug}${n ? `-${n}` : ""}`;
  }
  for (const link of fragment.querySelectorAll('a[href^="#"]')) {
    const target = link.getAttribute("href").slice(1);
    if (target && !target.startsWith(ANCHOR_PREFIX)) link.setAttribute("href", `#${ANCHOR_PREFIX}${target}`);
  }
  const card = el("div", { class: "card-body" });
  card.append(fragment);
  // The repository's own images, read through the server with the token.
  for (const { node, path } of images) {
    ctx.fileBytes(path).then(
      (blob) => {
        if (blob) node.src = URL.createObjectURL(blob);
      },
      () => node.replaceWith(el("span", { class: "hint", text: `[image ${path} cannot be read]` })),
    );
  }
  return card;
}

// The short summary of a card for the list: its first paragraph's text.
function cardSummary(text, limit = 200) {
  const { body } = splitFrontMatter(text);
  const fragment = DOMPurify.sanitize(marked.parse(body, { gfm: true, async: false }), { RETURN_DOM_FRAGMENT: true });
  const first = [...fragment.querySelectorAll("p")].map((p) => p.textContent.trim()).find(Boolean) || "";
  return first.length > limit ? `${first.slice(0, limit - 1)}…` : first;
}
