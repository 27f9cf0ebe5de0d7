// BED decoding against the JSON reader on the same content: a 4 MiB reply
// built like the cloud's (many small maps whose keys repeat), and the same
// content written as JSON. Both are decoded in the same run, alternately.
//
// "bed_vs_json_speed" is BED's speed over JSON's (goal at least 2);
// "bed_vs_json_peak_heap" the peak heap while decoding, the decoded tree
// included, of BED over JSON (goal at most 1), as plat::test::HeapPeak
// counts it.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/AlternatingRuns.h"
#include "kqcore/base/plat/AllocationCount_test.h"
#include "kqcore/base/plat/JsonValue.h"
#include "libs/hosted/Bed.h"

namespace {

// Peak bytes in use above the start, while `fn` runs.
template <typename Fn>
int64_t peakOf(Fn&& fn) {
  plat::test::HeapPeak peak;
  peak.start();
  fn();
  return peak.stop();
}

constexpr int kReplyBytes = 4 << 20;

// A Discovery-like reply: {"dsy/services": [ {...}, ... ]} with maps of
// seven entries, the keys the same in every map and some values repeating.
struct Reply {
  plat::MBuf<unsigned char> bed;
  std::string json;
  int maps = 0;
};

const Reply& reply() {
  static const Reply r = [] {
    static const char* const regions[] = {"eu-west-1", "us-east-2", "ap-south-1", "sa-east-1"};
    Reply out;
    hosted::BedMap top;
    auto* services = new hosted::BedSeq;
    top.set("dsy/services", hosted::BedPtr(services));
    std::string json = "{\"dsy/services\":[";
    int estimate = 0;
    for (int i = 0; estimate < kReplyBytes; i++) {
      auto* m = new hosted::BedMap;
      services->append(m);
      std::string name = "service-" + std::to_string(i);
      std::string uri = "https://" + std::string(regions[i % 4]) + ".cloud.example/" + name;
      m->setString("/type", "dsy/service");
      m->setString("dsy/name", name.c_str());
      m->setString("dsy/uri", uri.c_str());
      m->setString("dsy/region", regions[i % 4]);
      m->setInt("dsy/ttl", 3600 + i % 7);
      m->setInt("dsy/weight", i % 100);
      m->setBool("any/enabled", i % 3 != 0);
      if (i) json += ",";
      json += "{\"/type\":\"dsy/service\",\"dsy/name\":\"" + name + "\",\"dsy/uri\":\"" + uri +
              "\",\"dsy/region\":\"" + regions[i % 4] +
              "\",\"dsy/ttl\":" + std::to_string(3600 + i % 7) +
              ",\"dsy/weight\":" + std::to_string(i % 100) +
              ",\"any/enabled\":" + (i % 3 != 0 ? "true" : "false") + "}";
      // After the first map, each costs its two new strings and about 30
      // bytes of keys, references and numbers.
      estimate += int(name.size() + uri.size()) + 34;
      out.maps++;
    }
    json += "]}";
    out.bed = hosted::encodeBed(top);
    out.json = std::move(json);
    return out;
  }();
  return r;
}

hosted::BedPtr decodeBedReply() {
  const Reply& r = reply();
  hosted::BedReader reader(r.bed.length(), r.bed.data());
  return hosted::decodeBed(reader, hosted::bedContentType, true);
}

plat::SharedPtr<plat::JsonValue> parseJsonReply() {
  const Reply& r = reply();
  return plat::JsonValue::parse(r.json.data(), int(r.json.size()), "application/json");
}

void BM_BedDecode(benchmark::State& state) {
  const Reply& r = reply();
  for (auto _ : state) benchmark::DoNotOptimize(decodeBedReply());
  state.SetBytesProcessed(int64_t(state.iterations()) * r.bed.length());
  state.SetItemsProcessed(int64_t(state.iterations()) * r.maps);
}
BENCHMARK(BM_BedDecode)->Unit(benchmark::kMillisecond);

void BM_JsonParse(benchmark::State& state) {
  const Reply& r = reply();
  for (auto _ : state) benchmark::DoNotOptimize(parseJsonReply());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(r.json.size()));
  state.SetItemsProcessed(int64_t(state.iterations()) * r.maps);
}
BENCHMARK(BM_JsonParse)->Unit(benchmark::kMillisecond);

// Both in one run, alternately, with the ratios the goals name.
void BM_BedAgainstJson(benchmark::State& state) {
  const Reply& r = reply();
  AlternatingTimes t = runAlternating(
      state, [] {}, [] { benchmark::DoNotOptimize(decodeBedReply()); },
      [] { benchmark::DoNotOptimize(parseJsonReply()); });
  int64_t bedPeak = peakOf([] { benchmark::DoNotOptimize(decodeBedReply()); });
  int64_t jsonPeak = peakOf([] { benchmark::DoNotOptimize(parseJsonReply()); });
  state.counters["bed_bytes"] = double(r.bed.length());
  state.counters["json_bytes"] = double(r.json.size());
  state.counters["maps"] = double(r.maps);
  state.counters["bed_ms"] = t.firstSeconds() * 1000 / double(state.iterations());
  state.counters["json_ms"] = t.secondSeconds() * 1000 / double(state.iterations());
  state.counters["bed_vs_json_speed"] = t.secondSeconds() / t.firstSeconds();
  state.counters["bed_peak_heap"] = double(bedPeak);
  state.counters["json_peak_heap"] = double(jsonPeak);
  state.counters["bed_vs_json_peak_heap"] = double(bedPeak) / double(jsonPeak);
}
BENCHMARK(BM_BedAgainstJson)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
