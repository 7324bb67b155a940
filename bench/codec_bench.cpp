// The packet's JSON text both ways against two general JSON libraries, in one run, so that every
// ratio compares figures measured side by side.
//   codec_bench [Google Benchmark flags]   times every case
//   codec_bench --loop CASE N              runs one case N times and nothing else (for callgrind)
#include <benchmark/benchmark.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "instant.h"
#include "packet.h"

namespace {

using udprtt::Instant;
using udprtt::PingPacket;

// A datagram as the client sends it.
constexpr std::string_view kDatagram =
    R"({"timestamp":"2024-05-01T12:00:00.1234567+02:00","id":0})";

// The same members the other way round: a valid packet that our decoder reads through its general
// scanner rather than its road for the form the client writes.
constexpr std::string_view kReordered =
    R"({"id":0,"timestamp":"2024-05-01T12:00:00.1234567+02:00"})";

// The packet to encode: a current time in the local zone and a sequence number well into a run.
const PingPacket& packet() {
  static const PingPacket value{.Timestamp = Instant::now(), .Id = 1234};
  return value;
}

// The timestamp's text as a string of its own, made as a general JSON writer needs it.
std::string our_rfc3339_nano() {
  char text[Instant::kMaxNanoLength];
  return std::string(text, *packet().Timestamp.write_rfc3339_nano(text));
}

// Its timestamp text made beforehand, for the cases that time the JSON writing alone.
const std::string& timestamp_text() {
  static const std::string value = our_rfc3339_nano();
  return value;
}

// Each case does one unit of work and returns something that depends on all of it.
using Case = std::int64_t (*)();

std::int64_t ours_encode() {
  return static_cast<std::int64_t>(udprtt::encode(packet())->size());
}

std::int64_t ours_decode() {
  return udprtt::decode(kDatagram)->Id;
}

std::int64_t ours_decode_reordered() {
  return udprtt::decode(kReordered)->Id;
}

template <typename Text>
std::int64_t rapidjson_write(const Text& time) {
  rapidjson::StringBuffer buffer;  // a new buffer for every packet, as a new std::string is ours
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.StartObject();
  writer.Key("timestamp", 9);
  writer.String(time.data(), static_cast<rapidjson::SizeType>(time.size()));
  writer.Key("id", 2);
  writer.Int64(packet().Id);
  writer.EndObject();
  return static_cast<std::int64_t>(buffer.GetSize());
}

std::int64_t rapidjson_writer_prepared() {
  return rapidjson_write(timestamp_text());
}

std::int64_t rapidjson_writer_with_instant() {
  return rapidjson_write(our_rfc3339_nano());
}

std::int64_t nlohmann_dump_with_instant() {
  nlohmann::json json;
  json["timestamp"] = our_rfc3339_nano();
  json["id"] = packet().Id;
  return static_cast<std::int64_t>(json.dump().size());
}

// Checks the syntax and builds nothing.
std::int64_t rapidjson_check(std::string_view text) {
  rapidjson::Reader reader;
  rapidjson::StringStream stream(text.data());
  rapidjson::BaseReaderHandler<> handler;
  return reader.Parse(stream, handler).IsError() ? -1 : 0;
}

std::int64_t rapidjson_reader_syntax() {
  return rapidjson_check(kDatagram);
}

std::int64_t rapidjson_reader_syntax_reordered() {
  return rapidjson_check(kReordered);
}

// Does what our decoder does with a well-formed packet: picks the id and the timestamp's text
// (keys compared exactly, no case folding) and parses that text.
struct PacketHandler : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, PacketHandler> {
  enum class Next { other, timestamp, id } next = Next::other;
  PingPacket packet;
  bool bad = false;

  bool Key(const char* text, rapidjson::SizeType length, bool) {
    const std::string_view key(text, length);
    next = key == "timestamp" ? Next::timestamp : key == "id" ? Next::id : Next::other;
    return true;
  }
  bool String(const char* text, rapidjson::SizeType length, bool) {
    if (next == Next::timestamp) {
      auto instant = Instant::parse_rfc3339({text, length});
      if (instant) packet.Timestamp = *instant;
      bad |= !instant;
    }
    return true;
  }
  bool Int(int value) { return Int64(value); }
  bool Uint(unsigned value) { return Int64(value); }
  bool Int64(std::int64_t value) {
    if (next == Next::id) packet.Id = value;
    return true;
  }
  bool Default() { return true; }
};

std::int64_t rapidjson_reader_with_instant() {
  rapidjson::Reader reader;
  rapidjson::StringStream stream(kDatagram.data());
  PacketHandler handler;
  if (reader.Parse(stream, handler).IsError() || handler.bad) return -1;
  return handler.packet.Id + handler.packet.Timestamp.nanos();
}

std::int64_t nlohmann_accept_syntax() {
  return nlohmann::json::accept(kDatagram) ? 0 : -1;
}

std::int64_t nlohmann_parse_with_instant() {
  const auto json = nlohmann::json::parse(kDatagram, nullptr, false);
  auto instant = Instant::parse_rfc3339(json["timestamp"].get_ref<const std::string&>());
  return json["id"].get<std::int64_t>() + instant->nanos();
}

struct Entry {
  const char* name;
  Case run;
};

constexpr Entry kCases[] = {
    {"encode/ours", ours_encode},
    {"encode/rapidjson_writer_prepared_text", rapidjson_writer_prepared},
    {"encode/rapidjson_writer+our_rfc3339_nano", rapidjson_writer_with_instant},
    {"encode/nlohmann_dump+our_rfc3339_nano", nlohmann_dump_with_instant},
    {"decode/ours", ours_decode},
    {"decode/rapidjson_reader_syntax_only", rapidjson_reader_syntax},
    {"decode/rapidjson_reader+handler+our_parse_rfc3339", rapidjson_reader_with_instant},
    {"decode/nlohmann_accept_syntax_only", nlohmann_accept_syntax},
    {"decode/nlohmann_parse+our_parse_rfc3339", nlohmann_parse_with_instant},
    {"decode_reordered/ours", ours_decode_reordered},
    {"decode_reordered/rapidjson_reader_syntax_only", rapidjson_reader_syntax_reordered},
};

// Every case must give the same packet before anything is timed.
bool cases_agree() {
  const auto decoded = udprtt::decode(kDatagram);
  const auto encoded = udprtt::encode(packet());
  return decoded && encoded && udprtt::decode(kReordered).value_or(PingPacket{}) == *decoded &&
         rapidjson_reader_with_instant() == decoded->Id + 123'456'700 &&
         nlohmann_parse_with_instant() == decoded->Id + 123'456'700 &&
         rapidjson_writer_with_instant() == static_cast<std::int64_t>(encoded->size()) &&
         nlohmann_dump_with_instant() == static_cast<std::int64_t>(encoded->size());
}

}  // namespace

int main(int argc, char** argv) {
  if (!cases_agree()) {
    std::fprintf(stderr, "codec_bench: the cases do not agree on the packet\n");
    return 1;
  }
  if (argc == 4 && std::strcmp(argv[1], "--loop") == 0) {
    for (const Entry& entry : kCases) {
      if (std::strcmp(entry.name, argv[2]) != 0) continue;
      const long count = std::atol(argv[3]);
      std::int64_t sum = 0;
      for (long i = 0; i < count; ++i) sum += entry.run();
      benchmark::DoNotOptimize(sum);
      return 0;
    }
    std::fprintf(stderr, "codec_bench: no case %s\n", argv[2]);
    return 2;
  }
  for (const Entry& entry : kCases) {
    benchmark::RegisterBenchmark(entry.name, [run = entry.run](benchmark::State& state) {
      for (auto _ : state) benchmark::DoNotOptimize(run());
    });
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
