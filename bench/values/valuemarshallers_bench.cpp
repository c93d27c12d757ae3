// One full trip through a marshaller per iteration: SizeOf, a stream of that
// size, Encode, Decode. Reported as encoded bytes per second.
#include <ulogi/valuemarshallers.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

namespace {

namespace ulogi = vorn::iface::ulogi;
namespace ipc2 = vorn::proglibs::ipc2;

template <class Marshaller, class T>
void RoundTrip(benchmark::State& state, const T& value) {
  std::int64_t bytes = 0;
  for (auto _ : state) {
    const int size = Marshaller::SizeOf(value);
    auto stream = std::make_shared<ipc2::ByteStream>(static_cast<unsigned>(size));
    Marshaller::Encode(stream, value, nullptr, nullptr);
    T decoded = Marshaller::Decode(stream, nullptr, nullptr);
    benchmark::DoNotOptimize(decoded);
    bytes += size;
  }
  state.SetBytesProcessed(bytes);
}

void SettingsListOf1000(benchmark::State& state) {
  ulogi::SettingsList settings;
  for (int i = 0; i < 1000; ++i) {
    settings.push_back("printer.tray." + std::to_string(i) + ".media=A4 plain 80gsm");
  }
  RoundTrip<ulogi::SettingsListMarshaller>(state, settings);
}
BENCHMARK(SettingsListOf1000);

// The largest list of the session benchmark's sweep: 1 MiB in 1 KiB strings.
void SettingsListOf1MiB(benchmark::State& state) {
  const ulogi::SettingsList settings(1024, std::string(1024 - 4, 's'));
  RoundTrip<ulogi::SettingsListMarshaller>(state, settings);
}
BENCHMARK(SettingsListOf1MiB);

void UiActionRecord(benchmark::State& state) {
  const ulogi::UiAction action("Pressed Start on the copy screen: 2 copies, duplex, stapled");
  RoundTrip<ulogi::UiActionMarshaller>(state, action);
}
BENCHMARK(UiActionRecord);

}  // namespace

BENCHMARK_MAIN();
