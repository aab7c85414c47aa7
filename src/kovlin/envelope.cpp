#include "kovlin/envelope.hpp"

#include "kovlin/json_reader.hpp"
#include "kovlin/strict_reader.hpp"

namespace kovlin {

namespace {

using Type = FieldSpec::Type;

const RecordSpec CERTIFICATE{"Certificate",
                             {{"format", Type::String},
                              {"release_pubkey", Type::String},
                              {"key_id", Type::String},
                              {"environment", Type::String},
                              {"issued_at", Type::U64},
                              {"not_after", Type::U64}}};
const RecordSpec ROOT_SIGNATURE{"RootSignature", {{"root_key_id", Type::String}, {"signature", Type::String}}};
const RecordSpec CERTIFICATE_ENTRY{
    "CertificateEntry", {{"certificate", Type::String}, {"root_signatures", Type::Sequence, &ROOT_SIGNATURE}}};
const RecordSpec DOCUMENT_SIGNATURE{"DocumentSignature", {{"key_id", Type::String}, {"signature", Type::String}}};
const RecordSpec MANIFEST_ENVELOPE{"ManifestEnvelope",
                                   {{"format", Type::String},
                                    {"certificates", Type::Sequence, &CERTIFICATE_ENTRY},
                                    {"manifest_signature", Type::Record, &DOCUMENT_SIGNATURE}}};
const RecordSpec CHARTER_ENVELOPE{"CharterEnvelope",
                                  {{"format", Type::String},
                                   {"certificates", Type::Sequence, &CERTIFICATE_ENTRY},
                                   {"charter_signature", Type::Record, &DOCUMENT_SIGNATURE}}};

std::vector<CertificateEntry> certificate_entries(ReadValue& read) {
  std::vector<CertificateEntry> entries;
  for (auto& item : read.items) {
    CertificateEntry entry{std::move(item.items[0].text), {}};
    for (auto& signature : item.items[1].items) {
      entry.root_signatures.push_back({std::move(signature.items[0].text), std::move(signature.items[1].text)});
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

DocumentSignature document_signature(ReadValue& read) {
  return {std::move(read.items[0].text), std::move(read.items[1].text)};
}

// Reads the text as a value, tests its format, then reads the record from
// the value: a member given twice counts with its last value here.
tl::expected<ReadValue, EnvelopeFault> read_envelope(std::string_view text, std::string_view expected_format,
                                                     const RecordSpec& spec) {
  auto value = parse_json_value(text);
  if (!value) return tl::unexpected(EnvelopeFault{EnvelopeFault::Kind::NotJson, value.error().message, {}});
  const JsonValue* format = value->kind == JsonValue::Kind::Object ? value->member("format") : nullptr;
  if (!format || format->kind != JsonValue::Kind::String) {
    return tl::unexpected(EnvelopeFault{EnvelopeFault::Kind::NoFormat, "it declares no format", {}});
  }
  if (format->text != expected_format) {
    return tl::unexpected(EnvelopeFault{EnvelopeFault::Kind::WrongFormat, {}, format->text});
  }
  auto read = read_record_value(*value, spec);
  if (!read) return tl::unexpected(EnvelopeFault{EnvelopeFault::Kind::NotEnvelope, std::move(read.error()), {}});
  return std::move(*read);
}

}  // namespace

tl::expected<Certificate, std::string> read_certificate(std::string_view text) {
  auto read = read_record_text(text, CERTIFICATE);
  if (!read) return tl::unexpected(std::move(read.error()));
  auto& f = read->items;
  return Certificate{std::move(f[0].text), std::move(f[1].text), std::move(f[2].text),
                     std::move(f[3].text), f[4].number,          f[5].number};
}

tl::expected<ManifestEnvelope, EnvelopeFault> read_manifest_envelope(std::string_view text,
                                                                     std::string_view expected_format) {
  auto read = read_envelope(text, expected_format, MANIFEST_ENVELOPE);
  if (!read) return tl::unexpected(std::move(read.error()));
  auto& f = read->items;
  return ManifestEnvelope{std::move(f[0].text), certificate_entries(f[1]), document_signature(f[2])};
}

tl::expected<CharterEnvelope, EnvelopeFault> read_charter_envelope_text(std::string_view text,
                                                                        std::string_view expected_format) {
  auto read = read_envelope(text, expected_format, CHARTER_ENVELOPE);
  if (!read) return tl::unexpected(std::move(read.error()));
  auto& f = read->items;
  return CharterEnvelope{std::move(f[0].text), certificate_entries(f[1]), document_signature(f[2])};
}

}  // namespace kovlin
