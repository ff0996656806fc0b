#include "internal/config/dump.h"

#include "internal/common/json_string.h"

namespace config {
namespace {

// Writes the members of one object; Open and Close manage indentation and
// the commas between members.
class IndentWriter {
 public:
  std::string out;

  void Open(std::string_view key) {
    Key(key);
    out += "{";
    ++depth_;
    first_ = true;
  }
  void Close() {
    --depth_;
    if (!first_) {
      out.push_back('\n');
      Indent();
    }
    out += "}";
    first_ = false;
  }
  void Bool(std::string_view key, bool value) {
    Key(key);
    out += value ? "true" : "false";
  }
  void Int(std::string_view key, int64_t value) {
    Key(key);
    out += std::to_string(value);
  }
  void Uint(std::string_view key, uint64_t value) {
    Key(key);
    out += std::to_string(value);
  }
  void Text(std::string_view key, std::string_view value) {
    Key(key);
    common::AppendJsonString(out, value);
  }
  void Raw(std::string_view key, std::string_view json) {
    Key(key);
    out += json;
  }

 private:
  void Indent() { out.append(size_t(depth_) * 4, ' '); }
  // Writes the separator, line break, indent and key of the next member;
  // an empty key is the root object.
  void Key(std::string_view key) {
    if (depth_ == 0) return;
    if (!first_) out.push_back(',');
    out.push_back('\n');
    Indent();
    common::AppendJsonString(out, key);
    out += ": ";
    first_ = false;
  }

  int depth_ = 0;
  bool first_ = true;
};

}  // namespace

std::string DumpJson(const Configuration& c) {
  IndentWriter w;
  w.Open("");
  w.Open("pprof");
  w.Bool("enable", c.PProf.Enable);
  w.Text("host", c.PProf.Host);
  w.Int("port", c.PProf.Port);
  w.Close();
  w.Open("kelm_link_client");
  w.Text("host", c.KelmLinkClient.Host);
  w.Int("port", c.KelmLinkClient.Port);
  w.Int("publish_timeout", c.KelmLinkClient.PublishTimeout);
  if (const auto& tls = c.KelmLinkClient.Tls) {
    w.Open("tls");
    w.Text("ca_file", tls->CaFile);
    w.Text("cert_file", tls->CertFile);
    w.Text("key_file", tls->KeyFile);
    w.Text("server_name", tls->ServerName);
    w.Close();
  }
  w.Close();
  w.Open("uploader");
  w.Open("log");
  const LogUploader& u = c.Uploader.Log;
  w.Bool("enabled", u.Enabled);
  w.Open("journal");
  w.Text("path", u.Journal.Path);
  w.Int("since", u.Journal.Since);
  w.Uint("num_from_tail", u.Journal.NumFromTail);
  w.Text("cursor", u.Journal.Cursor);
  if (u.Journal.Matches) {
    w.Open("matches");
    for (const auto& [name, value] : *u.Journal.Matches) w.Text(name, value);
    w.Close();
  } else {
    w.Raw("matches", "null");
  }
  w.Close();
  w.Open("window");
  w.Int("duration", u.Window.Duration);
  w.Int("max_batch", u.Window.MaxBatch);
  w.Close();
  w.Text("upload_topic", u.UploadTopic);
  if (u.Delivery) {
    w.Open("delivery");
    w.Text("state_file", u.Delivery->StateFile);
    w.Int("rate", u.Delivery->Rate);
    w.Int("in_flight", u.Delivery->InFlight);
    w.Bool("log_publishes", u.Delivery->LogPublishes);
    w.Close();
  }
  w.Close();
  w.Close();
  w.Open("downloader");
  w.Close();
  if (c.Metrics) {
    w.Open("metrics");
    w.Bool("enable", c.Metrics->Enable);
    w.Text("host", c.Metrics->Host);
    w.Int("port", c.Metrics->Port);
    w.Close();
  }
  w.Close();
  return std::move(w.out);
}

}  // namespace config
