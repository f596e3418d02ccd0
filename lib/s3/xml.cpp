/*
 * Translates between the store's XML documents and the client's records, in both directions, using
 * pugixml. The parsers load the body into a local document, check the root element's name and then
 * copy values out through small helpers, so nothing returned refers to the document. A malformed
 * body or a wrong root fails the call, while a missing child element just gives an empty or zero
 * field. The two body builders go the other way, growing a tree and saving it as compact text. No
 * state is kept between calls.
 */
#include "base/strings.h"
#include "s3/xml.h"

#include <pugixml.hpp>
#include <sstream>

#include "base/timefmt.h"

namespace s3::xml {

namespace {

// The returned node is only a handle into doc, which is why the caller supplies the document and
// must keep it alive while it uses the node. The root name must match exactly: an Error document
// given to parseLocation fails with "unexpected XML document: Error, want LocationConstraint".
base::Result<pugi::xml_node> load(pugi::xml_document& doc, std::string_view text, const char* root) {
  auto res = doc.load_buffer(text.data(), text.size(), pugi::parse_default);
  if (!res) return base::Fail(base::Errorf(std::string("malformed XML: ") + res.description()));
  pugi::xml_node node = doc.document_element();
  if (std::string_view(node.name()) != root)
    return base::Fail(base::Errorf(std::string("unexpected XML document: ") + node.name() + ", want " + root));
  return node;
}

// In pugixml a missing child is a null node whose text reads as "", so absent and empty elements
// look the same. This also lets callers pass n.child("Owner") without first checking that it
// exists.
std::string text(pugi::xml_node n, const char* child) { return n.child(child).text().as_string(); }

// A missing element reads as 0, so a caller cannot tell it from a real zero.
int64_t integer(pugi::xml_node n, const char* child) { return n.child(child).text().as_llong(0); }

// Only the exact text "true" counts; "True", "1" and a missing element are all false.
bool boolean(pugi::xml_node n, const char* child) { return std::string_view(text(n, child)) == "true"; }

// Text that parseRFC3339 refuses gives the default TimePoint instead of failing the whole
// document.
base::TimePoint timeOf(pugi::xml_node n, const char* child) {
  auto t = base::parseRFC3339(text(n, child));
  return t ? *t : base::TimePoint{};
}

// Serves plain listings and version listings alike. Elements that one kind lacks stay at their
// empty values: a delete marker without a Size element gets 0. IsDeleteMarker is not set here,
// because it depends on the element's name, which the caller knows.
ObjectInfo objectOf(pugi::xml_node n) {
  ObjectInfo o;
  o.Key = text(n, "Key");
  o.ETag = base::unquote(text(n, "ETag"));
  o.Size = integer(n, "Size");
  o.LastModified = timeOf(n, "LastModified");
  o.StorageClass = text(n, "StorageClass");
  o.OwnerID = text(n.child("Owner"), "ID");
  o.OwnerDisplayName = text(n.child("Owner"), "DisplayName");
  o.VersionID = text(n, "VersionId");
  o.IsLatest = boolean(n, "IsLatest");
  return o;
}

// All five outputs are overwritten, with "" where the element is absent. They share one type, so
// the compiler will not notice swapped arguments; keep the order CRC32, CRC32C, SHA1, SHA256,
// CRC64NVME.
void checksums(pugi::xml_node n, std::string& crc32, std::string& crc32c, std::string& sha1, std::string& sha256,
               std::string& crc64) {
  crc32 = text(n, "ChecksumCRC32");
  crc32c = text(n, "ChecksumCRC32C");
  sha1 = text(n, "ChecksumSHA1");
  sha256 = text(n, "ChecksumSHA256");
  crc64 = text(n, "ChecksumCRC64NVME");
}

}  // namespace

// Returns nullopt both for malformed XML and for a well-formed document with another root, so it
// can be used to probe a body of unknown kind. StatusCode stays 0, since it is not read from the
// body.
std::optional<ErrorResponse> parseError(std::string_view body) {
  pugi::xml_document doc;
  auto root = load(doc, body, "Error");
  if (!root) return std::nullopt;
  ErrorResponse r;
  r.Code = text(*root, "Code");
  r.Message = text(*root, "Message");
  r.BucketName = text(*root, "BucketName");
  r.Key = text(*root, "Key");
  r.Resource = text(*root, "Resource");
  r.RequestID = text(*root, "RequestId");
  r.HostID = text(*root, "HostId");
  r.Region = text(*root, "Region");
  r.Server = text(*root, "Server");
  return r;
}

// The value is the root's own text, not a child's. S3 answers with an empty element for us-east-1,
// which gives an empty string here and is not an error.
base::Result<std::string> parseLocation(std::string_view body) {
  pugi::xml_document doc;
  auto root = load(doc, body, "LocationConstraint");
  if (!root) return base::Fail(root.error());
  return std::string(root->text().as_string());
}

base::Result<ListPage> parseListObjectsV2(std::string_view body) {
  pugi::xml_document doc;
  auto root = load(doc, body, "ListBucketResult");
  if (!root) return base::Fail(root.error());
  ListPage page;
  page.isTruncated = boolean(*root, "IsTruncated");
  page.nextContinuationToken = text(*root, "NextContinuationToken");
  // Keys and prefixes are stored as they appear in the document; the encoding type is passed on so
  // that the caller can tell whether they still need URL-decoding.
  page.encodingType = text(*root, "EncodingType");
  for (auto c : root->children("Contents")) page.objects.push_back(objectOf(c));
  for (auto p : root->children("CommonPrefixes")) page.commonPrefixes.push_back(text(p, "Prefix"));
  return page;
}

base::Result<ListPage> parseListVersions(std::string_view body) {
  pugi::xml_document doc;
  auto root = load(doc, body, "ListVersionsResult");
  if (!root) return base::Fail(root.error());
  ListPage page;
  page.isTruncated = boolean(*root, "IsTruncated");
  page.nextKeyMarker = text(*root, "NextKeyMarker");
  page.nextVersionIdMarker = text(*root, "NextVersionIdMarker");
  page.encodingType = text(*root, "EncodingType");
  // One walk over all children keeps versions and delete markers in the order the store listed
  // them. Separate loops by name would put every marker after every version and break the grouping
  // by key.
  for (auto c : root->children()) {
    std::string_view name = c.name();
    if (name == "Version" || name == "DeleteMarker") {
      ObjectInfo o = objectOf(c);
      o.IsDeleteMarker = name == "DeleteMarker";
      page.objects.push_back(std::move(o));
    } else if (name == "CommonPrefixes") {
      page.commonPrefixes.push_back(text(c, "Prefix"));
    }
  }
  return page;
}

base::Result<std::string> parseInitiateMultipartUpload(std::string_view body) {
  pugi::xml_document doc;
  auto root = load(doc, body, "InitiateMultipartUploadResult");
  if (!root) return base::Fail(root.error());
  return text(*root, "UploadId");
}

base::Result<ListObjectPartsResult> parseListParts(std::string_view body) {
  pugi::xml_document doc;
  auto root = load(doc, body, "ListPartsResult");
  if (!root) return base::Fail(root.error());
  ListObjectPartsResult r;
  r.Bucket = text(*root, "Bucket");
  r.Key = text(*root, "Key");
  r.UploadID = text(*root, "UploadId");
  r.InitiatorID = text(root->child("Initiator"), "ID");
  r.InitiatorDisplayName = text(root->child("Initiator"), "DisplayName");
  r.OwnerID = text(root->child("Owner"), "ID");
  r.OwnerDisplayName = text(root->child("Owner"), "DisplayName");
  r.StorageClass = text(*root, "StorageClass");
  // The markers let a caller fetch the next page when IsTruncated is true. The 64-bit values are
  // narrowed to int, which holds S3's part numbers (1 to 10,000) with room to spare.
  r.PartNumberMarker = static_cast<int>(integer(*root, "PartNumberMarker"));
  r.NextPartNumberMarker = static_cast<int>(integer(*root, "NextPartNumberMarker"));
  r.MaxParts = static_cast<int>(integer(*root, "MaxParts"));
  r.ChecksumAlgorithm = text(*root, "ChecksumAlgorithm");
  r.ChecksumType = text(*root, "ChecksumType");
  r.IsTruncated = boolean(*root, "IsTruncated");
  r.EncodingType = text(*root, "EncodingType");
  for (auto p : root->children("Part")) {
    ObjectPart part;
    part.PartNumber = static_cast<int>(integer(p, "PartNumber"));
    part.LastModified = timeOf(p, "LastModified");
    part.ETag = base::unquote(text(p, "ETag"));
    part.Size = integer(p, "Size");
    checksums(p, part.ChecksumCRC32, part.ChecksumCRC32C, part.ChecksumSHA1, part.ChecksumSHA256,
              part.ChecksumCRC64NVME);
    r.ObjectParts.push_back(std::move(part));
  }
  return r;
}

// Parts are written in the order given, and S3 requires ascending part numbers, so the caller must
// pass them sorted. A part 1 with ETag abc and no checksums becomes
// <Part><PartNumber>1</PartNumber><ETag>abc</ETag></Part>.
std::string completeMultipartUploadBody(const std::vector<CompletePart>& parts) {
  pugi::xml_document doc;
  auto root = doc.append_child("CompleteMultipartUpload");
  root.append_attribute("xmlns") = "http://s3.amazonaws.com/doc/2006-03-01/";
  for (const auto& p : parts) {
    auto n = root.append_child("Part");
    n.append_child("PartNumber").text().set(p.PartNumber);
    n.append_child("ETag").text().set(p.ETag.c_str());
    // A checksum that is not known is left out altogether; an empty element would state a value
    // instead of none.
    auto opt = [&](const char* name, const std::string& v) {
      if (!v.empty()) n.append_child(name).text().set(v.c_str());
    };
    opt("ChecksumCRC32", p.ChecksumCRC32);
    opt("ChecksumCRC32C", p.ChecksumCRC32C);
    opt("ChecksumSHA1", p.ChecksumSHA1);
    opt("ChecksumSHA256", p.ChecksumSHA256);
    opt("ChecksumCRC64NVME", p.ChecksumCRC64NVME);
  }
  std::ostringstream out;
  // Raw format adds no indentation or line breaks, and without the declaration the text starts
  // directly at the root element. Saving also escapes special characters, so values are set
  // unescaped above.
  doc.save(out, "", pugi::format_raw | pugi::format_no_declaration);
  return out.str();
}

// Size and LastModified keep their defaults, as they are not read from this answer. An Error
// document fails on its root name, as a plain error without the store's record.
base::Result<UploadInfo> parseCompleteMultipartUpload(std::string_view body) {
  pugi::xml_document doc;
  auto root = load(doc, body, "CompleteMultipartUploadResult");
  if (!root) return base::Fail(root.error());
  UploadInfo u;
  u.Location = text(*root, "Location");
  u.Bucket = text(*root, "Bucket");
  u.Key = text(*root, "Key");
  u.ETag = base::unquote(text(*root, "ETag"));
  checksums(*root, u.ChecksumCRC32, u.ChecksumCRC32C, u.ChecksumSHA1, u.ChecksumSHA256, u.ChecksumCRC64NVME);
  u.ChecksumMode = text(*root, "ChecksumType");
  return u;
}

std::string deleteObjectsBody(const std::vector<ObjectToRemove>& objects) {
  pugi::xml_document doc;
  auto root = doc.append_child("Delete");
  root.append_attribute("xmlns") = "http://s3.amazonaws.com/doc/2006-03-01/";
  // Quiet: the answer lists only the objects that were not removed.
  root.append_child("Quiet").text().set("true");
  for (const auto& o : objects) {
    auto n = root.append_child("Object");
    n.append_child("Key").text().set(o.Key.c_str());
    // The key is escaped on saving, so a&b goes out as a&amp;b. The version element is written
    // only when a version is named.
    if (!o.VersionID.empty()) n.append_child("VersionId").text().set(o.VersionID.c_str());
  }
  std::ostringstream out;
  doc.save(out, "", pugi::format_raw | pugi::format_no_declaration);
  return out.str();
}

// Failure has two levels: the Result fails when the body is not a DeleteResult, while objects the
// store refused are listed in the vector. With the quiet request built above, an empty vector
// means nothing was reported as left behind. The bucket is a parameter because it is not read from
// the Error elements.
base::Result<std::vector<RemoveObjectError>> parseDeleteResult(std::string_view body, const std::string& bucket) {
  pugi::xml_document doc;
  auto root = load(doc, body, "DeleteResult");
  if (!root) return base::Fail(root.error());
  std::vector<RemoveObjectError> failed;
  for (auto e : root->children("Error")) {
    ErrorResponse r;
    r.Code = text(e, "Code");
    r.Message = text(e, "Message");
    r.BucketName = bucket;
    r.Key = text(e, "Key");
    failed.push_back({r.Key, text(e, "VersionId"), toError(r)});
  }
  return failed;
}

// S3 can report a failed copy in the body of a 200 answer, so an Error document is looked for
// first and returned as the store's own error. Malformed XML passes that probe unnoticed and is
// reported by the second parse.
base::Result<std::string> parseCopyResult(std::string_view body) {
  if (auto err = parseError(body)) return base::Fail(toError(std::move(*err)));
  pugi::xml_document doc;
  auto res = doc.load_buffer(body.data(), body.size(), pugi::parse_default);
  if (!res) return base::Fail(base::Errorf(std::string("malformed XML: ") + res.description()));
  pugi::xml_node root = doc.document_element();
  const std::string_view name = root.name();
  // Whole-object and part copies answer with different roots, and load accepts only one name,
  // hence the check by hand.
  if (name != "CopyObjectResult" && name != "CopyPartResult")
    return base::Fail(base::Errorf("unexpected XML document: " + std::string(name) + ", want CopyObjectResult"));
  return std::string(base::unquote(text(root, "ETag")));
}

// Paging needs both markers, because one key can have several uploads pending and a page may end
// between them.
base::Result<UploadsPage> parseListMultipartUploads(std::string_view body) {
  pugi::xml_document doc;
  auto root = load(doc, body, "ListMultipartUploadsResult");
  if (!root) return base::Fail(root.error());
  UploadsPage page;
  page.isTruncated = boolean(*root, "IsTruncated");
  page.nextKeyMarker = text(*root, "NextKeyMarker");
  page.nextUploadIdMarker = text(*root, "NextUploadIdMarker");
  page.encodingType = text(*root, "EncodingType");
  for (pugi::xml_node u : root->children("Upload"))
    page.uploads.push_back({text(u, "Key"), text(u, "UploadId"), timeOf(u, "Initiated")});
  return page;
}

}  // namespace s3::xml
