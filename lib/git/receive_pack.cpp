/*
 * Serves the receiving end of a git push: it advertises the refs, parses the command list, streams
 * the pack through a checker into the sink, judges each ref update and writes the report.
 * CheckingConsumer passes objects on as they arrive and records the kind and links of each one;
 * Connectivity walks that record afterwards, so the pack must be read to its end first. Commands
 * and pack come from the same body reader, in that order. Reasons for refusal travel as strings in
 * which "" means accepted.
 */
#include "git/receive_pack.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace git {

namespace {

using OidSet = std::unordered_set<Oid, OidHasher>;

std::string_view rpChomp(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  return line;
}

// One line of a report: no newline inside, not too long.
std::string rpOneLine(std::string text) {
  // A report line ends at its newline, so one inside a reason would break the line in two:
  // "bad\nobject" becomes "bad object".
  std::replace(text.begin(), text.end(), '\n', ' ');
  std::replace(text.begin(), text.end(), '\r', ' ');
  if (text.size() > 500) text.resize(500);
  return text;
}

// An object together with the kind its referrer claims for it; check() compares the claim with the
// kind the pack really holds.
struct Link {
  Oid id;
  Kind kind;
};

// An object of the pushed pack as the connectivity check needs it.
struct PackedObject {
  Kind kind;
  // Empty for blobs, which name nothing; a tree's submodule entries are left out.
  std::vector<Link> links;
};

// Checks each object as it comes out of the pack, records what it names,
// and hands it to the sink.
class CheckingConsumer : public PackConsumer {
 public:
  CheckingConsumer(ObjectSource& repo, PushSink& sink) : repo_(repo), sink_(sink) {}

  // A parse failure refuses the object before the sink sees it, and the record is made only after
  // the sink has accepted it, so objects_ holds nothing the sink turned down.
  base::Error object(const PackObject& o) override {
    PackedObject rec{o.kind, {}};
    switch (o.kind) {
      case Kind::kCommit: {
        auto c = parseCommit(o.bytes);
        if (!c) return refused(o.id, "commit", c.error());
        rec.links.push_back({c->tree, Kind::kTree});
        for (const Oid& p : c->parents) rec.links.push_back({p, Kind::kCommit});
        break;
      }
      case Kind::kTree: {
        auto t = parseTree(o.bytes);
        if (!t) return refused(o.id, "tree", t.error());
        // A gitlink names a commit of another repository, which need not be in this pack or
        // repository; recording it would make pushes with submodules fail as incomplete.
        for (const TreeEntry& e : *t)
          if (e.mode != Mode::kGitlink) rec.links.push_back({e.oid, modeKind(e.mode)});
        break;
      }
      case Kind::kTag: {
        auto t = parseTag(o.bytes);
        if (!t) return refused(o.id, "tag", t.error());
        rec.links.push_back({t->object, t->type});
        break;
      }
      case Kind::kBlob:
        break;
    }
    if (auto err = sink_.object(o.kind, o.id, o.bytes)) return err;
    // An id that comes twice keeps its first record; the same id means the same content, so
    // nothing is lost.
    objects_.emplace(o.id, std::move(rec));
    return {};
  }
  // Only blobs may arrive in pieces: a commit, tree or tag has to be whole to be parsed for its
  // links, so an oversized one fails the push.
  base::Error beginLarge(Kind kind, uint64_t size, uint64_t) override {
    if (kind != Kind::kBlob)
      return base::Wrap(errPackTooLarge(), base::Errorf(std::string(kindName(kind)) + " of " + std::to_string(size) + " bytes"));
    return sink_.beginBlob(size);
  }
  base::Error largeData(std::string_view piece) override { return sink_.blobData(piece); }
  // The id is known only at the end of the data, so the blob is recorded here, once the sink has
  // closed it.
  base::Error endLarge(const Oid& id) override {
    if (auto err = sink_.endBlob(id)) return err;
    objects_.emplace(id, PackedObject{Kind::kBlob, {}});
    return {};
  }
  // A base the reader dropped comes back from the sink; a thin pack's
  // bases come from the repository.
  base::Result<std::optional<BaseObject>> base(const Oid& id) override {
    // An object of this push that the sink did not keep falls through to the repository, which may
    // hold the same id already. An object held by neither is answered with nullopt, not an error;
    // other read failures are passed on.
    if (objects_.contains(id)) {
      auto kept = sink_.received(id);
      if (!kept) return base::Fail(kept.error());
      if (*kept) return BaseObject{(*kept)->kind, std::move((*kept)->body)};
    }
    auto obj = repo_.read(id);
    if (!obj) {
      if (obj.error().is(errObjectMissing())) return std::nullopt;
      return base::Fail(obj.error());
    }
    return BaseObject{obj->kind, std::move(obj->body)};
  }

  // Connectivity keeps this reference, so the consumer must outlive it.
  const std::unordered_map<Oid, PackedObject, OidHasher>& objects() const { return objects_; }

 private:
  static base::Error refused(const Oid& id, std::string_view what, const base::Error& why) {
    return base::Invalid("invalid " + std::string(what) + " " + id.hex() + ": " + why.text());
  }
  ObjectSource& repo_;
  PushSink& sink_;
  std::unordered_map<Oid, PackedObject, OidHasher> objects_;
};

// Whether everything `tip` names is in the pack or the repository, its kind
// as named, and no tree nested deeper than the bound. "" when so, else
// the reason.
class Connectivity {
 public:
  Connectivity(ObjectSource& repo, const std::unordered_map<Oid, PackedObject, OidHasher>& pack, uint32_t maxTreeDepth)
      : repo_(repo), pack_(pack), maxTreeDepth_(maxTreeDepth) {}

  // Depth first over an explicit stack, so a long history cannot exhaust the call stack. For one
  // new commit on top of a held one, the commit and its new trees are walked, while the old parent
  // and the unchanged entries each end at has(), because what the repository holds is complete.
  base::Result<std::string> check(const Oid& tip, std::optional<Kind> kind) {
    std::vector<Link> stack;
    if (kind) stack.push_back({tip, *kind});
    else {
      auto k = kindOf(tip);
      if (!k) return base::Fail(k.error());
      if (!*k) return std::string("missing necessary objects");
      stack.push_back({tip, **k});
    }
    OidSet visited;
    while (!stack.empty()) {
      const Link l = stack.back();
      stack.pop_back();
      // The insert tests and marks in one step, so a tree shared by many commits is expanded once.
      if (verified_.contains(l.id) || !visited.insert(l.id).second) continue;
      auto it = pack_.find(l.id);
      if (it == pack_.end()) {
        auto held = repo_.has(l.id);
        if (!held) return base::Fail(held.error());
        if (!*held) return std::string("missing necessary objects");
        continue;
      }
      // The kind on the stack is only the referrer's claim: a parent line that names a tree of the
      // pack, for example, ends here.
      if (it->second.kind != l.kind)
        return std::string(kindName(it->second.kind)) + " " + l.id.hex() + " named as a " + std::string(kindName(l.kind));
      if (l.kind == Kind::kTree) {
        // A tree without subtrees has height 1. With the default bound of 128, a chain of 128
        // nested trees passes and one of 129 is refused.
        auto height = treeHeight(l.id, 1);
        if (!height) return base::Fail(height.error());
        if (*height > maxTreeDepth_) return "trees nested deeper than " + std::to_string(maxTreeDepth_);
      }
      for (const Link& next : it->second.links) stack.push_back(next);
    }
    // Complete: another ref that reaches these objects need not look again.
    verified_.merge(visited);
    return std::string();
  }

  // The kind of an object of the pack or the repository; nullopt when
  // neither holds it.
  base::Result<std::optional<Kind>> kindOf(const Oid& id) {
    if (auto it = pack_.find(id); it != pack_.end()) return it->second.kind;
    auto obj = repo_.read(id);
    if (!obj) {
      if (obj.error().is(errObjectMissing())) return std::nullopt;
      return base::Fail(obj.error());
    }
    return obj->kind;
  }

 private:
  // The nesting of the pack's trees below this one (the repository's own
  // trees count as one level); more than the bound stops the count.
  base::Result<uint32_t> treeHeight(const Oid& id, uint32_t level) {
    // Heights are kept by id because commits share trees. A count cut short by the bound is not
    // kept, since it depends on the level it started from.
    if (auto it = heights_.find(id); it != heights_.end()) return it->second;
    // The level bounds the recursion itself, before any height is known: with a bound of 128, a
    // call at level 129 returns 129 at once and goes no deeper.
    if (level > maxTreeDepth_) return maxTreeDepth_ + 1;
    auto it = pack_.find(id);
    uint32_t height = 1;
    if (it != pack_.end())
      for (const Link& l : it->second.links) {
        if (l.kind != Kind::kTree) continue;
        auto h = treeHeight(l.id, level + 1);
        if (!h) return base::Fail(h.error());
        height = std::max(height, *h + 1);
        if (height > maxTreeDepth_) return height;
      }
    heights_.emplace(id, height);
    return height;
  }

  ObjectSource& repo_;
  const std::unordered_map<Oid, PackedObject, OidHasher>& pack_;
  uint32_t maxTreeDepth_;
  OidSet verified_;
  std::unordered_map<Oid, uint32_t, OidHasher> heights_;
};

// The reason a ref update is refused before its objects are looked at; ""
// when it may go on.
std::string rpRefusal(const RefUpdate& u, const RefList& refs) {
  if (!validRefName(u.name) || !(u.name.starts_with("refs/heads/") || u.name.starts_with("refs/tags/")))
    return "only branches (refs/heads/) and tags (refs/tags/) with valid names can be pushed";
  const Ref* current = refs.find(u.name);
  // A deletion has to pass these tests and the comparison of old values below. With the ref at A,
  // the update 0 to B is refused as existing, C to B as moved, and A to B goes on; A to 0 goes on
  // too unless HEAD names the branch.
  if (u.deletes()) {
    if (u.name == refs.head) return "deletion of the current branch prohibited";
    if (!current) return "no such ref";
  }
  if (u.creates() && current) return "stale info: the ref exists already";
  if (!u.creates() && (!current || current->oid != u.oldId)) return "stale info: the ref moved since it was read";
  return "";
}

// Collects the report in body_ while progress text goes out at once, so what message() sends
// reaches the client ahead of the report. It keeps references to the request, the writer and the
// raw sink, which must outlive it.
class Report {
 public:
  Report(const PushRequest& req, PktWriter& writer, const ByteSink& raw) : req_(req), writer_(writer), raw_(raw) {}
  void unpack(const std::string& status) { (void)appendPkt(body_, "unpack " + rpOneLine(status) + "\n"); }
  void ok(const std::string& ref) { (void)appendPkt(body_, "ok " + ref + "\n"); }
  void ng(const std::string& ref, const std::string& why) {
    (void)appendPkt(body_, "ng " + ref + " " + rpOneLine(why) + "\n");
  }
  // Text on the progress channel (the client prints it as "remote: ...").
  base::Error message(const std::string& text) {
    if (!req_.sideband) return {};
    return writer_.progress(text);
  }
  // The report: inside channel 1 with side-band, else as bare packets.
  base::Error send() {
    if (req_.reportStatus) {
      // With side-band there are two flushes: this one ends the report inside channel 1, and the
      // writer's own below ends the outer packet stream. Without side-band only this one is
      // written.
      body_ += kPktFlush;
      if (req_.sideband) {
        if (auto err = writer_.sideband(1, body_)) return err;
      } else if (auto err = raw_(body_)) {
        return err;
      }
    }
    return req_.sideband ? writer_.flush() : base::Error();
  }

 private:
  const PushRequest& req_;
  PktWriter& writer_;
  const ByteSink& raw_;
  std::string body_;
};

}  // namespace

std::string receivePackAdvertisement(const RefList& refs, const ReceiveLimits& limits) {
  const std::string caps =
      "report-status delete-refs side-band-64k quiet ofs-delta object-format=sha1 agent=" + limits.agent;
  std::string out;
  bool first = true;
  for (const Ref& r : refs.refs) {
    if (r.name == "HEAD") continue;
    std::string line = r.oid.hex() + " " + r.name;
    // The capabilities ride behind a NUL on the first line only. The NUL is built with a count
    // because a literal "\0" would be read as an empty C string.
    if (first) line += std::string(1, '\0') + caps;
    first = false;
    (void)appendPkt(out, line + "\n");
  }
  // Still true when the list was empty or held only HEAD; the zero id then gives the capabilities
  // a line to ride on.
  if (first) (void)appendPkt(out, Oid{}.hex() + " capabilities^{}" + std::string(1, '\0') + caps + "\n");
  out += kPktFlush;
  return out;
}

base::Result<std::optional<PushRequest>> readPushCommands(PktReader& reader, const ReceiveLimits& limits) {
  PushRequest req;
  std::unordered_set<std::string> names;
  bool first = true;
  for (;;) {
    auto p = reader.next();
    if (!p) return base::Fail(p.error());
    if (p->type == PktType::kEnd) {
      // Shallow lines do not clear first, so a body that ends after nothing but those counts as
      // empty too.
      if (first) return std::nullopt;
      return base::Fail(base::Invalid("receive-pack: commands end before their flush"));
    }
    // The flush ends the commands; what follows is the pack and stays unread in the source for
    // readPack.
    if (p->type == PktType::kFlush) break;
    if (p->type != PktType::kData) return base::Fail(base::Invalid("receive-pack: unexpected packet"));
    // The line is a view into the current packet and dies with the next read, so whatever outlives
    // this round is copied into req.
    std::string_view line = rpChomp(p->payload);
    if (line.starts_with("shallow ")) {
      auto id = Oid::parse(line.substr(8));
      if (!id) return base::Fail(base::Invalid("receive-pack: bad shallow line"));
      // With the default of 1000 commands, up to 16000 shallow lines are taken.
      if (req.shallows.size() >= limits.maxCommands * 16) return base::Fail(base::Invalid("receive-pack: too many shallow lines"));
      req.shallows.push_back(*id);
      continue;
    }
    if (first) {
      const size_t nul = line.find('\0');
      if (nul != std::string_view::npos) {
        std::string_view caps = line.substr(nul + 1);
        line = line.substr(0, nul);
        // Without a further space, substr(0, npos) yields the last word. Unknown capabilities are
        // passed over, but another object format is refused because ids are read as SHA-1 here.
        while (!caps.empty()) {
          const size_t sp = caps.find(' ');
          const std::string_view cap = caps.substr(0, sp);
          if (cap == "report-status") req.reportStatus = true;
          else if (cap == "side-band-64k") req.sideband = true;
          else if (cap == "quiet") req.quiet = true;
          else if (cap.starts_with("object-format=") && cap != "object-format=sha1")
            return base::Fail(base::Invalid("receive-pack: unsupported " + std::string(cap)));
          if (sp == std::string_view::npos) break;
          caps.remove_prefix(sp + 1);
        }
      }
    }
    first = false;
    if (line.starts_with("push-cert")) return base::Fail(base::Invalid("receive-pack: signed pushes are not supported"));
    // With ids of 40 digits the spaces stand at 40 and 81 and the name starts at 82, so the
    // shortest command has 83 bytes. The length is tested first, so that the indexing stays inside
    // the line.
    if (line.size() < 2 * kOidHexLength + 3 || line[kOidHexLength] != ' ' || line[2 * kOidHexLength + 1] != ' ')
      return base::Fail(base::Invalid("receive-pack: malformed command '" + std::string(line.substr(0, 120)) + "'"));
    auto oldId = Oid::parse(line.substr(0, kOidHexLength));
    auto newId = Oid::parse(line.substr(kOidHexLength + 1, kOidHexLength));
    if (!oldId || !newId) return base::Fail(base::Invalid("receive-pack: malformed command ids"));
    RefUpdate u{*oldId, *newId, std::string(line.substr(2 * kOidHexLength + 2))};
    // A NUL can still be here on a later line, since only the first is cut at its NUL.
    if (u.name.empty() || u.name.find('\0') != std::string::npos)
      return base::Fail(base::Invalid("receive-pack: malformed ref name"));
    // The report answers by ref name, so the results of two commands for one name could not be
    // told apart.
    if (!names.insert(u.name).second) return base::Fail(base::Invalid("receive-pack: ref " + u.name.substr(0, 200) + " named twice"));
    if (req.updates.size() >= limits.maxCommands)
      return base::Fail(base::Invalid("receive-pack: more than " + std::to_string(limits.maxCommands) + " ref updates"));
    req.updates.push_back(std::move(u));
  }
  if (req.updates.empty()) return std::nullopt;
  return req;
}

base::Error serveReceivePack(ObjectSource& repo, const RefList& refs, PushSink& sink, base::Reader& body,
                             const ByteSink& out, const ReceiveLimits& limits) {
  PktReader reader(body);
  PktWriter writer(out);
  auto parsed = readPushCommands(reader, limits);
  // Without a parsed request there are no refs and no side-band choice to report with, so the
  // reason goes out as a plain ERR packet.
  if (!parsed) {
    (void)base::discard(body, static_cast<int64_t>(limits.maxDrainBytes));
    (void)writer.data("ERR " + rpOneLine(parsed.error().text()) + "\n");
    return parsed.error();
  }
  if (!*parsed) return {};
  const PushRequest& req = **parsed;
  Report report(req, writer, out);
  // A push that only deletes refs carries no pack, so none is read.
  const bool needsPack =
      std::any_of(req.updates.begin(), req.updates.end(), [](const RefUpdate& u) { return !u.deletes(); });

  CheckingConsumer consumer(repo, sink);
  if (needsPack) {
    auto summary = readPack(body, consumer, limits.pack);
    if (!summary) {
      // Objects already handed over are dropped first, then the body is drained. Each ref gets the
      // same short text, as the cause stands in the unpack line.
      sink.discard();
      (void)base::discard(body, static_cast<int64_t>(limits.maxDrainBytes));
      const std::string why = summary.error().text();
      if (auto err = report.message("error: " + rpOneLine(why) + "\n")) return err;
      report.unpack(why);
      for (const RefUpdate& u : req.updates) report.ng(u.name, "unpacker error");
      return report.send();
    }
    if (!req.quiet)
      if (auto err = report.message("Received " + std::to_string(summary->objects) + " objects (" +
                                    std::to_string(summary->deltas) + " deltas), checking them\n"))
        return err;
  }
  report.unpack("ok");

  // Each update on its own: the refusals, then the connectivity of what is
  // left; the others go to the sink together.
  Connectivity connectivity(repo, consumer.objects(), limits.maxTreeDepth);
  // Lines up with req.updates by index; an entry left "" is reported as ok.
  std::vector<std::string> verdicts(req.updates.size());
  std::vector<RefUpdate> passing;
  std::vector<size_t> passingIndex;
  for (size_t i = 0; i < req.updates.size(); ++i) {
    const RefUpdate& u = req.updates[i];
    std::string why = rpRefusal(u, refs);
    if (why.empty() && !u.deletes()) {
      // The kind is settled before the walk, so a branch set to a tag or tree gets its own reason
      // without the cost of check().
      auto kind = connectivity.kindOf(u.newId);
      if (!kind) {
        // A failing repository says nothing about the push, so the objects are dropped and the
        // error is returned without a report.
        sink.discard();
        return kind.error();
      }
      if (!*kind) why = "missing necessary objects";
      else if (u.name.starts_with("refs/heads/") && **kind != Kind::kCommit)
        why = "a branch must name a commit, not a " + std::string(kindName(**kind));
      else {
        auto found = connectivity.check(u.newId, **kind);
        if (!found) {
          sink.discard();
          return found.error();
        }
        why = *found;
      }
    }
    if (why.empty()) {
      passing.push_back(u);
      // Leads from a place in passing back to the update. If the second of three is refused,
      // passingIndex is {0, 2}, and the sink's answer 1 lands in verdicts[2].
      passingIndex.push_back(i);
    } else {
      verdicts[i] = why;
    }
  }
  // With no ref to reach them, the new objects are dropped and apply() is not called.
  if (passing.empty()) {
    sink.discard();
  } else {
    auto applied = sink.apply(passing);
    if (!applied) {
      sink.discard();
      for (size_t i : passingIndex) verdicts[i] = applied.error().text();
    } else {
      // Should the sink give fewer answers than updates, the rest are reported as "not applied";
      // left at "" they would read as success.
      for (size_t k = 0; k < passingIndex.size(); ++k)
        verdicts[passingIndex[k]] = k < applied->size() ? (*applied)[k] : std::string("not applied");
    }
  }
  for (size_t i = 0; i < req.updates.size(); ++i) {
    if (verdicts[i].empty()) report.ok(req.updates[i].name);
    else {
      report.ng(req.updates[i].name, verdicts[i]);
      if (!req.quiet)
        if (auto err = report.message("refused " + req.updates[i].name + ": " + rpOneLine(verdicts[i]) + "\n")) return err;
    }
  }
  return report.send();
}

}  // namespace git
