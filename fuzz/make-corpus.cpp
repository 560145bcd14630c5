// Writes the seed corpora of the fuzz targets with the project's own tools:
// a zone from the zone builder (signed documents, packed files, patches in
// the three layouts made with bsdiff), repodb.xml from the database's own
// writer, LZMA containers from the packer and scripts signed like
// vtupd-sign does.
//
//   make-fuzz-corpus CORPUS-DIR      (normally fuzz/corpus)
//
// Each target's folder is emptied and refilled. Signatures take a fresh
// nonce, so a rerun changes the signed seeds' bytes but not what they cover.
#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <iostream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/filesystem.hpp>

#include "common/file-io.hpp"
#include "common/gost-curve.hpp"
#include "common/lzma.hpp"
#include "common/sign.hpp"
#include "engine/repository/file-info.hpp"
#include "engine/repository/repodb.hpp"
#include "tools/zone-builder/zone-builder.hpp"

namespace fs = boost::filesystem;
namespace zb = zone_builder;

namespace {

fs::path g_out;

std::string read_text(const fs::path& path) {
  std::vector<char> bytes;
  common::file2vector(path.string().c_str(), bytes);
  return std::string(bytes.begin(), bytes.end());
}

// The first seed of a target empties its folder.
void write_text(const fs::path& path, const std::string& bytes) {
  std::ofstream out;
  out.exceptions(std::ios::failbit | std::ios::badbit);
  out.open(path.string(), std::ios::binary | std::ios::trunc);
  out << bytes;
}

void seed(const std::string& target, const std::string& name, const std::string& bytes) {
  static std::set<std::string> cleared;
  const fs::path dir = g_out / target;
  if (cleared.insert(target).second) fs::remove_all(dir);
  fs::create_directories(dir);
  write_text(dir / name, bytes);
}

std::string packed(const std::string& content) {
  std::vector<char> out;
  common::lzma::pack(reinterpret_cast<const unsigned char*>(content.data()), content.size(), out);
  return std::string(out.begin(), out.end());
}

// A zone with two versions, grouped and ungrouped components, packed files,
// patches in every layout (one of them packed), version and global files
// and a metafile.
zb::zone_t sample_zone() {
  zb::zone_t zone;
  auto& v = zone.add_version("12", "1000");
  v.products = {{"suite", {"core", "extra"}}, {"lite", {"core"}}};
  auto& core = v.add_component("core", "base", 10);
  core.common_files = {{"common/readme", "shared"}};
  core.add_revision(1).files = {{"common/bin/tool", "the first tool, version one of it"}};
  auto& r2 = core.add_revision(2);
  r2.files = {{"common/bin/tool", "the second tool, version two of it and a little longer"},
              {"x86/unix/common/lib", "native"},
              {"common/script.lua", "-- piece"}};
  r2.files[0].packed = true;
  r2.files[0].patch_from = {1};
  r2.files[1].optional = true;
  auto& extra = v.add_component("extra", "", 3);
  extra.add_revision(7).files = {{"common/x", "x, the start of it"}, {"common/y", "why, the first"}};
  auto& r8 = extra.add_revision(8);
  r8.files = {{"common/x", "x, the start of it, and then some more of it"}, {"common/y", "why, then the second"}};
  r8.files[0].patch_from = {7};
  r8.files[0].packed_patches = true;
  r8.files[0].patch_format = zb::patch_format_t::bsdiff30;
  r8.files[1].patch_from = {7};
  r8.files[1].patch_format = zb::patch_format_t::qsufdiff;
  v.groups["base"] = 1200;
  v.files = {{"version-file", "v"}};
  v.metafile_products =
      "<product name=\"suite\"><links def_lanq=\"de\" distribution=\"d\" news=\"n\">"
      "<link lanq=\"en\" distribution=\"d2\" news=\"n2\"/><link lanq=\"fr\"/></links>"
      "<time_x timestamp=\"20301231000000\" disable_updates_after_x=\"Yes\"/>"
      "<exclude><OS platform=\"unix\" arch=\"x64\"/><locale LCID=\"1049\"/></exclude>"
      "</product><product name=\"lite\"><time_x timestamp=\"1\" disable_updates_after_x=\"y\"/></product>";
  zone.add_version("13").products = {{"suite", {"core"}}};
  zone.versions.back().add_component("core", "base").add_revision(1);
  zone.files = {{"global/list", "g"}};
  return zone;
}

void zone_seeds(const fs::path& zone) {
  const struct {
    const char* target;
    const char* name;
    const char* path;
  } docs[] = {
      {"zone-versions", "versions.xml", "versions.xml"},
      {"zone-products", "products-12.xml", "12/products.xml"},
      {"zone-products", "products-13.xml", "13/products.xml"},
      {"zone-metafile", "metafile.xml", "12/metafile.xml"},
      {"zone-group", "base-revision.xml", "12/base-revision.xml"},
      {"zone-revisions", "core-revisions.xml", "12/core/revisions.xml"},
      {"zone-revisions", "extra-revisions.xml", "12/extra/revisions.xml"},
      {"zone-revision", "core-1.xml", "12/core/1/revision.xml"},
      {"zone-revision", "core-2.xml", "12/core/2/revision.xml"},
      {"zone-revision", "extra-8.xml", "12/extra/8/revision.xml"},
  };
  for (const auto& d : docs) {
    const std::string text = read_text(zone / d.path);
    seed(d.target, d.name, text);
    seed("simple-xml", std::string(d.target).substr(5) + "-" + d.name, text);
  }
  seed("lzma", "zone-tool.lzma", read_text(zone / "12/core/2/common/bin/tool.lzma"));
  seed("lzma", "zone-patch.lzma", read_text(zone / "12/extra/8/common/x.7.patch.lzma"));
}

// The patch targets' input: the old file's length in two bytes, the old
// file, then the patch (packed, as a zone ships it, for bspatch-packed).
void patch_seed(const fs::path& work, const std::string& name, const std::string& old_content,
                const std::string& new_content, zb::patch_format_t format) {
  const fs::path old_file = work / "old", new_file = work / "new", patch = work / "patch";
  write_text(old_file, old_content);
  write_text(new_file, new_content);
  zb::make_patch(old_file, new_file, patch, format);
  const size_t n = old_content.size();
  std::string input{char(n & 0xff), char(n >> 8 & 0xff)};
  seed("bspatch", name, input + old_content + read_text(patch));
  seed("bspatch-packed", name, input + old_content + packed(read_text(patch)));
}

void patch_seeds(const fs::path& work) {
  std::string old_binary, new_binary;
  for (int i = 0; i < 600; ++i) old_binary += char(i * 7 % 251);
  new_binary = old_binary.substr(40, 300) + "inserted text" + old_binary.substr(200);
  new_binary[17] ^= 0x5a;
  const struct {
    const char* name;
    std::string old_content, new_content;
  } pairs[] = {
      {"text", "the quick brown fox jumps over the lazy dog\n", "the quick brown cat jumps over the lazy dog!\n"},
      {"binary", old_binary, new_binary},
      {"from-byte", "o", "all of it new"},
  };
  const struct {
    const char* name;
    zb::patch_format_t format;
  } formats[] = {{"bsdiff40", zb::patch_format_t::bsdiff40},
                 {"bsdiff30", zb::patch_format_t::bsdiff30},
                 {"qsufdiff", zb::patch_format_t::qsufdiff}};
  for (const auto& p : pairs) {
    for (const auto& f : formats) patch_seed(work, std::string(f.name) + "-" + p.name, p.old_content, p.new_content, f.format);
  }
}

void repodb_seeds(const fs::path& work) {
  repodb_t db;
  db.repository_dir = work.string();
  db.register_file("2C26B46B68FFC68FF99B453C1D30413413422D706483BFA0F98A5E886266E7AE", "/12/core/2/common/bin/tool",
                   "2C26B46B68FFC68FF99B453C1D30413413422D706483BFA0F98A5E886266E7AE", false, true);
  db.register_file("FCDE2B2EDBA56BF408601FB721FE9B5C338D10EE429EA04FAE5511B68FBF8FB9",
                   "/12/extra/8/common/x.lzma", "BAA5A0964D3320FBC0C6A922140453C8513EA24AB8FD0577034804A967248096",
                   true, true);
  db.register_file("", "", "", false, false);
  db.save(work.string());
  const std::string saved = read_text(work / "repodb.xml");
  seed("repodb", "saved.xml", saved);
  seed("simple-xml", "repodb.xml", saved);
  seed("repodb", "outside.xml",
       "<files>\n<file hash=\"A\" current_hash=\"A\" path=\"/../etc/passwd\"/>\n"
       "<file hash=\"B\" current_hash=\"B\" path=\"//abs\"/>\n<file hash=\"C\" path=\"/ok/./x\"/>\n</files>\n");
  seed("simple-xml", "declaration.xml",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE files>\n<!-- a comment -->\n"
       "<files><file path=\"/a\" size=\"12\">text</file><empty/></files>\n");
}

void lzma_seeds() {
  std::string repeated, binary;
  for (int i = 0; i < 2000; ++i) repeated += "abcabd"[i % 6];
  for (int i = 0; i < 700; ++i) binary += char(i * 131 % 256);
  seed("lzma", "empty.lzma", packed(""));
  seed("lzma", "byte.lzma", packed("x"));
  seed("lzma", "text.lzma", packed("-- an install script\nprint('hello')\n"));
  seed("lzma", "repeated.lzma", packed(repeated));
  seed("lzma", "binary.lzma", packed(binary));
}

void sign_seeds(const fs::path& work, const fs::path& examples) {
  const zb::key_t key = zb::development_key();
  const struct {
    const char* name;
    std::string text;
  } scripts[] = {
      {"empty.lua", ""},
      {"short.lua", "function main() print('hi') end\n"},
      {"hello.lua", read_text(examples / "hello.lua")},
  };
  for (const auto& s : scripts) {
    const fs::path path = work / s.name;
    write_text(path, s.text);
    sign_script_file(path.string().c_str(), key.data());
    seed("sign", s.name, read_text(path));
  }
  seed("sign", "unsigned.lua", "print('no trailer')\n");
}

// Inputs of fuzz-curve: a mode byte, then 32-byte numbers (eight words,
// least significant first). Fixed nonces keep these bytes from run to run.
std::string curve_input(int mode, std::initializer_list<const uint32_t*> numbers) {
  std::string bytes(1, char(mode));
  for (const uint32_t* words : numbers) {
    for (int i = 0; i < 8; ++i) {
      for (int b = 0; b < 4; ++b) bytes.push_back(char(words[i] >> (8 * b)));
    }
  }
  return bytes;
}

void curve_seeds() {
  const zb::key_t key = zb::development_key();
  const uint32_t nonce[8] = {0x600DF00D, 3, 1, 4, 1, 5, 9, 2};
  const uint32_t digest[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const uint32_t zero[8] = {};
  uint32_t r[8], s[8], x[8], y[8];
  if (gost_sign(key.data(), nonce, digest, r, s) != 0 || gost_make_public_key(key.data(), x, y) != 0) {
    throw std::runtime_error("cannot sign the curve seeds");
  }
  seed("curve", "built-in-key", curve_input(0, {digest, r, s}));
  seed("curve", "built-in-key-r-zero", curve_input(0, {digest, zero, s}));
  seed("curve", "own-key", curve_input(1, {digest, r, s, x, y}));
  y[0] ^= 1;
  seed("curve", "off-curve-key", curve_input(1, {digest, r, s, x, y}));
  std::string sign = curve_input(2, {key.data(), nonce, digest});
  sign += std::string("\x01\x23", 2);
  seed("curve", "sign-and-tamper", sign);
  seed("curve", "sign-nonce-q", curve_input(2, {key.data(), curve_params.q, digest}));
}

void cmd_line_seeds() {
  const std::vector<std::vector<std::string>> lines = {
      {"-c", "exec", "-s", "a.lua", "-f", "main", "x=1", "y=2"},
      {"-c", "exec", "--script", "a.lua", "--progress-to-console", "-O", "out"},
      {"-c", "update", "-p", "suite", "--proxy", "host:3128", "--password", "secret", "-v", "DEBUG"},
      {"-c", "getrevisions", "-s", "1.0", "-n", "core"},
      {"-c", "getcomponents", "-s", "2", "-p", "suite"},
      {"-c", "add-product", "-M", "-p", "x", "-e", "c1", "-e", "c2"},
      {"-c", "download-file", "-w", "dst", "f1", "f2"},
      {"-c", "download", "--zones", "z1;z2"},
      {"--data-dir", "data", "--log-dir", "logs", "-c", "getinstalled", "--all"},
      {"--help"},
  };
  int n = 0;
  for (const auto& line : lines) {
    std::string bytes;
    for (size_t i = 0; i < line.size(); ++i) bytes += (i ? std::string(1, '\0') : std::string()) + line[i];
    seed("cmd-line", "line-" + std::to_string(++n), bytes);
  }
}

// Reply header blocks as servers and proxies send them, each line ending
// in CR LF; the 204 blocks seed the location target too.
void http_seeds() {
  const struct {
    const char* name;
    const char* text;
    bool redirect;
  } replies[] = {
      {"200", "HTTP/1.1 200 OK\r\nServer: nginx/1.22.1\r\nDate: Tue, 15 Dec 2026 10:00:00 GMT\r\n"
              "Content-Type: application/octet-stream\r\nContent-Length: 1024\r\nConnection: keep-alive\r\n"
              "ETag: \"5f1-400\"\r\nAccept-Ranges: bytes\r\n\r\n", false},
      {"200-http10", "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\n", false},
      {"200-http2", "HTTP/2 200 \r\ncontent-type: text/xml\r\ncontent-length: 512\r\n\r\n", false},
      {"200-chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nCache-Control: no-cache\r\n\r\n", false},
      {"206", "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 100-1023/1024\r\nContent-Length: 924\r\n\r\n",
       false},
      {"206-unknown-length", "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-99/*\r\n\r\n", false},
      {"416", "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */1024\r\nContent-Length: 0\r\n\r\n",
       false},
      {"100-then-200", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", false},
      {"204-location", "HTTP/1.1 204 No Content\r\nX-Vantu-Location: http://cdn.example.net/zone/\r\n\r\n", true},
      {"204-location-https", "HTTP/1.1 204 No Content\r\nServer: nginx\r\n"
                             "X-Vantu-Location: https://mirror.example.org:8443/upd?zone=\r\n\r\n", true},
      {"204-location-user", "HTTP/1.1 204 No Content\r\nX-Vantu-Location: http://user:secret@cdn.example.net/z\r\n\r\n",
       true},
      {"204-location-lower", "HTTP/1.1 204 No Content\r\nx-vantu-location:http://10.0.0.1/zone\r\n\r\n", true},
      {"204-location-twice", "HTTP/1.1 204 No Content\r\nX-Vantu-Location: http://first.example/\r\n"
                             "X-VANTU-LOCATION: http://second.example/\r\n\r\n", true},
      {"204-location-empty", "HTTP/1.1 204 No Content\r\nX-Vantu-Location:   \r\n\r\n", true},
      {"204-location-ftp", "HTTP/1.1 204 No Content\r\nX-Vantu-Location: ftp://cdn.example.net/zone\r\n\r\n", true},
      {"204-location-file", "HTTP/1.1 204 No Content\r\nX-Vantu-Location: file:///etc/passwd\r\n\r\n", true},
      {"204-bare", "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n", true},
      {"204-after-407", "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM\r\n"
                        "X-Vantu-Location: http://stale.example/\r\n\r\n"
                        "HTTP/1.1 204 No Content\r\nX-Vantu-Location: http://fresh.example/\r\n\r\n", true},
      {"407", "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"proxy\"\r\n"
              "Proxy-Authenticate: NTLM\r\nProxy-Authenticate: Negotiate\r\nContent-Length: 0\r\n\r\n", false},
      {"407-then-200", "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM TlRMTVNTUAACAAAA\r\n\r\n"
                       "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n", false},
      {"301", "HTTP/1.1 301 Moved Permanently\r\nLocation: http://other.example/zone/\r\n\r\n", false},
      {"302", "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n", false},
      {"304", "HTTP/1.1 304 Not Modified\r\nETag: \"abc\"\r\n\r\n", false},
      {"307", "HTTP/1.1 307 Temporary Redirect\r\nLocation: https://other.example/\r\n\r\n", false},
      {"404", "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: 153\r\n\r\n", false},
      {"500", "HTTP/1.1 500 Internal Server Error\r\nRetry-After: 30\r\n\r\n", false},
      {"mixed-case", "http/1.1 200 ok\r\ncOnTeNt-LeNgTh: 10\r\nCONTENT-TYPE: text/plain\r\ncontent-type: other\r\n\r\n",
       false},
      {"folded", "HTTP/1.1 200 OK\r\nX-Long: first part\r\n  second part\r\n\tthird: part\r\nX-After: 1\r\n\r\n",
       false},
      {"odd-lines", "HTTP/1.1 200 OK\r\nno colon here\r\n: empty name\r\nEmpty-Value:\r\n  Spaced  :  value  \r\n"
                    "Colons: a:b:c\r\n\r\n", false},
      {"bare-lf", "HTTP/1.1 200 OK\nContent-Length: 1\nServer: x\n\n", false},
      {"no-status", "Content-Length: 4\r\nServer: none\r\n\r\n", false},
      {"status-only", "HTTP/1.1 204", true},
  };
  for (const auto& r : replies) {
    seed("http-headers", r.name, r.text);
    if (r.redirect) seed("http-location", r.name, r.text);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: make-fuzz-corpus CORPUS-DIR\n";
    return 2;
  }
  try {
    g_out = argv[1];
    const fs::path source = VTUPD_SOURCE_DIR;
    const fs::path work = fs::temp_directory_path() / fs::unique_path("vtupd-corpus-%%%%%%%%");
    fs::create_directories(work);
    zb::build_zone(sample_zone(), work / "zone");
    zone_seeds(work / "zone");
    patch_seeds(work);
    repodb_seeds(work);
    lzma_seeds();
    sign_seeds(work, source / "examples");
    curve_seeds();
    cmd_line_seeds();
    http_seeds();
    fs::remove_all(work);
  } catch (const std::exception& e) {
    std::cerr << "make-fuzz-corpus: " << boost::diagnostic_information(e) << "\n";
    return 1;
  }
  return 0;
}
