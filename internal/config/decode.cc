#include "internal/config/decode.h"

#include <algorithm>
#include <cmath>

#include "internal/config/syntax.h"

namespace config {
namespace {

class Decoder {
 public:
  std::vector<std::string> errors;

  // Looks key up in the section at path; nullptr when the section or key
  // is absent.
  const Node* Member(const Node* section, std::string_view key) const {
    return section == nullptr ? nullptr : section->Find(key);
  }

  // The section under key of parent, or nullptr when absent or not a map
  // (reported).
  const Node* Section(const Node* parent, std::string_view key, const std::string& path) {
    const Node* node = Member(parent, key);
    if (node == nullptr) return nullptr;
    if (node->kind != Node::Kind::kMap) {
      errors.push_back("'" + path + "' expected a map, got '" + KindName(node->kind) + "'");
      return nullptr;
    }
    return node;
  }

  bool RejectCollection(const Node& node, const std::string& path, const char* type) {
    if (node.IsScalar()) return false;
    errors.push_back("'" + path + "' expected type '" + type + "', got unconvertible type '" +
                     KindName(node.kind) + "', value: '" + PlainText(node) + "'");
    return true;
  }

  void Bool(const Node* section, std::string_view key, const std::string& path, bool& field) {
    const Node* node = Member(section, key);
    if (node == nullptr || RejectCollection(*node, path, "bool")) return;
    switch (node->kind) {
      case Node::Kind::kBool: field = node->boolean; break;
      case Node::Kind::kInt: field = node->integer != 0; break;
      case Node::Kind::kUint: field = node->unsigned_ != 0; break;
      case Node::Kind::kFloat: field = node->real != 0; break;
      case Node::Kind::kText: {
        auto parsed = ParseBoolText(node->text);
        if (parsed) {
          field = *parsed;
        } else {
          errors.push_back("cannot parse '" + path + "' as bool: " + parsed.error().message());
        }
        break;
      }
      default: break;
    }
  }

  void Int(const Node* section, std::string_view key, const std::string& path, int64_t& field) {
    const Node* node = Member(section, key);
    if (node == nullptr || RejectCollection(*node, path, "int64")) return;
    auto out_of_range = [&] {
      errors.push_back("cannot parse '" + path + "' as int: value " + PlainText(*node) + " out of range");
    };
    switch (node->kind) {
      case Node::Kind::kBool: field = node->boolean ? 1 : 0; break;
      case Node::Kind::kInt: field = node->integer; break;
      case Node::Kind::kUint: out_of_range(); break;
      case Node::Kind::kFloat: {
        double t = std::trunc(node->real);
        if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0)) {
          out_of_range();
        } else {
          field = static_cast<int64_t>(t);
        }
        break;
      }
      case Node::Kind::kText: {
        auto parsed = ParseIntText(node->text);
        if (parsed) {
          field = *parsed;
        } else {
          errors.push_back("cannot parse '" + path + "' as int: " + parsed.error().message());
        }
        break;
      }
      default: break;
    }
  }

  void Uint(const Node* section, std::string_view key, const std::string& path, uint64_t& field) {
    const Node* node = Member(section, key);
    if (node == nullptr || RejectCollection(*node, path, "uint64")) return;
    switch (node->kind) {
      case Node::Kind::kBool: field = node->boolean ? 1 : 0; break;
      case Node::Kind::kInt: field = static_cast<uint64_t>(node->integer); break;  // modulo 2^64
      case Node::Kind::kUint: field = node->unsigned_; break;
      case Node::Kind::kFloat: {
        double t = std::trunc(node->real);
        if (!(t >= -9223372036854775808.0 && t < 18446744073709551616.0)) {
          errors.push_back("cannot parse '" + path + "' as uint: value " + PlainText(*node) + " out of range");
        } else if (t < 0) {
          field = static_cast<uint64_t>(static_cast<int64_t>(t));  // modulo 2^64
        } else {
          field = static_cast<uint64_t>(t);
        }
        break;
      }
      case Node::Kind::kText: {
        auto parsed = ParseUintText(node->text);
        if (parsed) {
          field = *parsed;
        } else {
          errors.push_back("cannot parse '" + path + "' as uint: " + parsed.error().message());
        }
        break;
      }
      default: break;
    }
  }

  void Duration(const Node* section, std::string_view key, const std::string& path, int64_t& field) {
    const Node* node = Member(section, key);
    if (node == nullptr || RejectCollection(*node, path, "duration")) return;
    if (node->kind == Node::Kind::kText) {
      auto parsed = ParseDurationText(node->text);
      if (parsed) {
        field = *parsed;
      } else {
        errors.push_back("error decoding '" + path + "': " + parsed.error().message());
      }
      return;
    }
    Int(section, key, path, field);  // numbers count nanoseconds
  }

  // A scalar written as text; nullopt (after reporting) for collections.
  std::optional<std::string> TextOf(const Node& node, const std::string& path) {
    if (RejectCollection(node, path, "string")) return std::nullopt;
    switch (node.kind) {
      case Node::Kind::kBool: return node.boolean ? "1" : "0";
      case Node::Kind::kInt: return std::to_string(node.integer);
      case Node::Kind::kUint: return std::to_string(node.unsigned_);
      case Node::Kind::kFloat: return FloatText(node.real);
      case Node::Kind::kText: return node.text;
      default: return std::string();
    }
  }

  void Text(const Node* section, std::string_view key, const std::string& path, std::string& field) {
    const Node* node = Member(section, key);
    if (node == nullptr) return;
    if (auto text = TextOf(*node, path)) field = std::move(*text);
  }

  void MergeMatches(const Node& map, const std::string& path, std::map<std::string, std::string>& into) {
    for (const auto& [name, value] : map.members) {
      if (value.kind == Node::Kind::kNull) continue;
      if (auto text = TextOf(value, path + "[" + name + "]")) into[name] = std::move(*text);
    }
  }

  void Matches(const Node* section, const std::string& path, std::optional<std::map<std::string, std::string>>& field) {
    const Node* node = Member(section, "matches");
    if (node == nullptr) return;
    std::map<std::string, std::string> entries = field.value_or(std::map<std::string, std::string>{});
    if (node->kind == Node::Kind::kMap) {
      MergeMatches(*node, path, entries);
    } else if (node->kind == Node::Kind::kList) {
      for (size_t i = 0; i < node->items.size(); ++i) {
        const Node& item = node->items[i];
        if (item.kind == Node::Kind::kNull) continue;
        if (item.kind != Node::Kind::kMap) {
          errors.push_back("'" + path + "[" + std::to_string(i) + "]' expected a map, got '" + KindName(item.kind) +
                           "'");
          continue;
        }
        MergeMatches(item, path, entries);
      }
    } else {
      errors.push_back("'" + path + "' expected a map, got '" + KindName(node->kind) + "'");
      return;
    }
    field = std::move(entries);
  }
};

}  // namespace

common::Status Decode(const Node& root, Configuration& c) {
  Decoder d;
  if (const Node* pprof = d.Section(&root, "pprof", "pprof")) {
    d.Bool(pprof, "enable", "pprof.enable", c.PProf.Enable);
    d.Text(pprof, "host", "pprof.host", c.PProf.Host);
    d.Int(pprof, "port", "pprof.port", c.PProf.Port);
  }
  if (const Node* link = d.Section(&root, "kelm_link_client", "kelm_link_client")) {
    d.Text(link, "host", "kelm_link_client.host", c.KelmLinkClient.Host);
    d.Int(link, "port", "kelm_link_client.port", c.KelmLinkClient.Port);
    d.Duration(link, "publish_timeout", "kelm_link_client.publish_timeout", c.KelmLinkClient.PublishTimeout);
    if (const Node* tls = d.Section(link, "tls", "kelm_link_client.tls")) {
      KelmLinkClientTls& t = c.KelmLinkClient.Tls.emplace();
      d.Text(tls, "ca_file", "kelm_link_client.tls.ca_file", t.CaFile);
      d.Text(tls, "cert_file", "kelm_link_client.tls.cert_file", t.CertFile);
      d.Text(tls, "key_file", "kelm_link_client.tls.key_file", t.KeyFile);
      d.Text(tls, "server_name", "kelm_link_client.tls.server_name", t.ServerName);
    }
  }
  if (const Node* uploader = d.Section(&root, "uploader", "uploader")) {
    if (const Node* log = d.Section(uploader, "log", "uploader.log")) {
      LogUploader& u = c.Uploader.Log;
      d.Bool(log, "enabled", "uploader.log.enabled", u.Enabled);
      if (const Node* journal = d.Section(log, "journal", "uploader.log.journal")) {
        d.Text(journal, "path", "uploader.log.journal.path", u.Journal.Path);
        d.Duration(journal, "since", "uploader.log.journal.since", u.Journal.Since);
        d.Uint(journal, "num_from_tail", "uploader.log.journal.num_from_tail", u.Journal.NumFromTail);
        d.Text(journal, "cursor", "uploader.log.journal.cursor", u.Journal.Cursor);
        d.Matches(journal, "uploader.log.journal.matches", u.Journal.Matches);
      }
      if (const Node* window = d.Section(log, "window", "uploader.log.window")) {
        d.Duration(window, "duration", "uploader.log.window.duration", u.Window.Duration);
        d.Int(window, "max_batch", "uploader.log.window.max_batch", u.Window.MaxBatch);
      }
      d.Text(log, "upload_topic", "uploader.log.upload_topic", u.UploadTopic);
      if (const Node* delivery = d.Section(log, "delivery", "uploader.log.delivery")) {
        Delivery& m = u.Delivery.emplace();
        d.Text(delivery, "state_file", "uploader.log.delivery.state_file", m.StateFile);
        d.Int(delivery, "rate", "uploader.log.delivery.rate", m.Rate);
        d.Int(delivery, "in_flight", "uploader.log.delivery.in_flight", m.InFlight);
        d.Bool(delivery, "log_publishes", "uploader.log.delivery.log_publishes", m.LogPublishes);
        if (m.StateFile.empty()) d.errors.push_back("'uploader.log.delivery.state_file' is required in the section");
        if (m.Rate < 0) {
          d.errors.push_back("'uploader.log.delivery.rate' is " + std::to_string(m.Rate) +
                             ": pieces a second cannot be negative");
        }
        if (m.InFlight < 0) {
          d.errors.push_back("'uploader.log.delivery.in_flight' is " + std::to_string(m.InFlight) +
                             ": publishes outstanding cannot be negative");
        }
      }
    }
  }
  d.Section(&root, "downloader", "downloader");  // no fields; only its shape is checked
  if (const Node* metrics = d.Section(&root, "metrics", "metrics")) {
    Metrics& m = c.Metrics.emplace();
    d.Bool(metrics, "enable", "metrics.enable", m.Enable);
    d.Text(metrics, "host", "metrics.host", m.Host);
    d.Int(metrics, "port", "metrics.port", m.Port);
  }
  if (d.errors.empty()) return {};
  std::sort(d.errors.begin(), d.errors.end());
  std::string text = std::to_string(d.errors.size()) + " error(s) decoding:\n\n";
  for (size_t i = 0; i < d.errors.size(); ++i) {
    if (i > 0) text.push_back('\n');
    text += "* " + d.errors[i];
  }
  return common::Fail(std::move(text));
}

}  // namespace config
