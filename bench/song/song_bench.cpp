// A whole song through the FFT engine against the usual NumPy FFT stretch.
//
//   timestretch_song_bench [--program PATH] [--python PATH] [--seconds S] [--rate R] [--runs N] [--exact]
//                          [benchmark options]
//
// Makes an S-second (default 60) mono 16-bit song at R Hz (default 44100) in a scratch
// directory and times, each as the median of its runs:
//  - NumpyStretch: numpy_stretch.py (beside this source) on the song, the
//    stretch alone, as the script itself times it on one core;
//  - FftProcess: `timestretch --fft -q -o out.wav song.wav` as a whole
//    process, from launch to exit, reading and writing included;
//  - FftEngineStretch: the same stretch in this process (loading, planning,
//    four workers until idle), the part of the process that is ours alone;
//  - ExactEngineStretch (only with --exact): the default engine, for scale.
// Then prints the ratios NumPy / ours.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fftw3.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>
#include <string>
#include <vector>

#include "bench/quiet_stdout.h"
#include "bench/tone_wav.h"
#include "engine/fft_transform.h"
#include "app/session.h"
#include "engine/source.h"
#include "engine/signal.h"
#include "engine/task.h"
#include "platform/audio/audio.h"
#include "platform/system/system.h"
#include "platform/system/threads.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path program;
std::string python = "/usr/bin/python3";  // Debian's, with python3-numpy
fs::path scratch;
fs::path song;
std::map<std::string, std::vector<double>> times;
int32_t stretchJobs = 0;  // the last in-process stretch's jobs

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// Runs argv, its standard output captured into out (or dropped), and waits
// at most timeout seconds before ending it; the exit status, or -1.
int Run(const std::vector<std::string>& args, std::string* out, double timeout) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    // A program without a render mode would open its window: let it be
    // invisible and silent until the timeout ends it.
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(fds[1]);
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  const auto deadline = Clock::now() + std::chrono::duration<double>(timeout);
  int status = 0;
  for (;;) {
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) {
      if (out) out->append(buffer, static_cast<size_t>(n));
    }
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0) {
      close(fds[0]);
      return -1;
    }
    if (Clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      close(fds[0]);
      return -1;
    }
    usleep(500);
  }
  char buffer[4096];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0) {
    if (out) out->append(buffer, static_cast<size_t>(n));
  }
  close(fds[0]);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void Record(benchmark::State& state, const std::string& name, double seconds) {
  state.SetIterationTime(seconds);
  times[name].push_back(seconds);
}

void NumpyStretch(benchmark::State& state) {
  const std::string script = (fs::path(BENCH_SOURCE_DIR) / "numpy_stretch.py").string();
  for (auto _ : state) {
    std::string out;
    if (Run({python, script, song.string()}, &out, 600.0) != 0) {
      state.SkipWithError(("NumPy stretch failed: is python3-numpy installed for " + python + "?").c_str());
      return;
    }
    Record(state, "numpy", std::atof(out.c_str()));
  }
}

void FftProcess(benchmark::State& state) {
  const std::string output = (scratch / "out.wav").string();
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const int status = Run({program.string(), "--fft", "-q", "-o", output, song.string()}, nullptr, 120.0);
    const double s = Seconds(t0, Clock::now());
    if (status != 0) {
      state.SkipWithError("the program did not render within 120 s (it needs --fft, -q and -o)");
      return;
    }
    Record(state, "process", s);
  }
}

// Loading, planning and every job on four workers, as the program's render
// mode does: workers at normal priority, no pause after a job.
double StretchInProcess(TransformEngine engine) {
  SoundSettings.engine = engine;
  // The user's sound, as the process stretches it.
  SoundSettings.kind = StretchKind::User;
  SoundSettings.pauseMs = 0;
  WindowSize = static_cast<int32_t>(WindowLength);
  InputHop = (0.5f * WindowLength) / StretchFactor;
  PlanReadPos = 0;
  if (!TTask::mutex) TTask::mutex = TMutex::Create();
  if (!WorkerPool) WorkerPool = TThreadPoolExecutor::newFixedThreadPool(4, TWorkerPriority::kNormal);
  SeedRnd(12345);
  QuietStdout quiet;
  const auto t0 = Clock::now();
  if (!LoadSource(song.c_str())) return -1.0;
  if (engine == TransformEngine::Fft) PrepareFftTransform(WindowSize);
  PlanJobs();
  while (WorkerPool->threadsWorking() != 0 || !WorkerPool->pendingJobs().empty()) Delay(1);
  const double s = Seconds(t0, Clock::now());
  stretchJobs = PlannedJobs;
  InputSignal = std::make_shared<FloatSignal>(0);
  OutputSignal.reset();
  SourceSample.reset();
  return s;
}

// One forward and one inverse FFTW transform of the window's size, with
// plans measured as the engine's are: the least a job can cost.
double FftPairSeconds(int32_t n) {
  float* in = fftwf_alloc_real(static_cast<size_t>(n));
  fftwf_complex* spectrum = fftwf_alloc_complex(static_cast<size_t>(n / 2 + 1));
  fftwf_plan forward = fftwf_plan_dft_r2c_1d(n, in, spectrum, FFTW_MEASURE);
  fftwf_plan inverse = fftwf_plan_dft_c2r_1d(n, spectrum, in, FFTW_MEASURE);
  for (int32_t i = 0; i < n; ++i) in[i] = static_cast<float>((i * 7919) % 1000) / 1000.0f;
  std::vector<double> runs;
  for (int r = 0; r < 9; ++r) {
    constexpr int kPairs = 2000;
    const auto t0 = Clock::now();
    for (int k = 0; k < kPairs; ++k) {
      fftwf_execute(forward);
      fftwf_execute(inverse);
    }
    runs.push_back(Seconds(t0, Clock::now()) / kPairs);
  }
  fftwf_destroy_plan(forward);
  fftwf_destroy_plan(inverse);
  fftwf_free(spectrum);
  fftwf_free(in);
  return Median(runs);
}

void EngineStretch(benchmark::State& state, TransformEngine engine, const char* name) {
  for (auto _ : state) {
    const double s = StretchInProcess(engine);
    if (s < 0) {
      state.SkipWithError("cannot load the song");
      return;
    }
    Record(state, name, s);
  }
}

}  // namespace

int main(int argc, char** argv) {
  program = fs::read_symlink("/proc/self/exe").parent_path() / "timestretch";
  double seconds = 60.0;
  uint32_t rate = 44100;
  int runs = 3;
  bool exact = false;
  std::vector<char*> rest{argv[0]};
  for (int k = 1; k < argc; ++k) {
    const std::string a = argv[k];
    if (a == "--program" && k + 1 < argc) program = argv[++k];
    else if (a == "--python" && k + 1 < argc) python = argv[++k];
    else if (a == "--seconds" && k + 1 < argc) seconds = std::atof(argv[++k]);
    else if (a == "--rate" && k + 1 < argc) rate = static_cast<uint32_t>(std::atoi(argv[++k]));
    else if (a == "--runs" && k + 1 < argc) runs = std::max(1, std::atoi(argv[++k]));
    else if (a == "--exact") exact = true;
    else rest.push_back(argv[k]);
  }
  int restCount = static_cast<int>(rest.size());
  benchmark::Initialize(&restCount, rest.data());
  if (benchmark::ReportUnrecognizedArguments(restCount, rest.data())) return 1;

  char pattern[] = "/tmp/timestretch-song-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  scratch = pattern;
  song = scratch / "song.wav";
  if (!WriteToneWav(song.string(), static_cast<int32_t>(seconds * rate), rate)) return 1;
  StartPlatform();
  RegisterDefaultAudioSampleLoaders();

  benchmark::RegisterBenchmark("NumpyStretch", NumpyStretch)->UseManualTime()->Iterations(runs)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("FftProcess", FftProcess)->UseManualTime()->Iterations(runs)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("FftEngineStretch", EngineStretch, TransformEngine::Fft, "engine")
      ->UseManualTime()->Iterations(runs)->Unit(benchmark::kMillisecond);
  if (exact) {
    benchmark::RegisterBenchmark("ExactEngineStretch", EngineStretch, TransformEngine::Exact, "exact")
        ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  const double numpy = Median(times["numpy"]);
  std::printf("song: %.0f s, %u Hz mono\n", seconds, rate);
  for (const char* name : {"process", "engine", "exact"}) {
    if (times[name].empty() || numpy <= 0.0) continue;
    std::printf("NumPy stretch / %s: %.2f (goal >= 6)\n", name, numpy / Median(times[name]));
  }
  // The FFT bound: every job's two transforms, spread over the cores.
  if (!times["engine"].empty() && stretchJobs > 0) {
    const double pair = FftPairSeconds(static_cast<int32_t>(WindowLength));
    const unsigned cores = std::max(1u, std::min(4u, std::thread::hardware_concurrency()));
    const double bound = pair * stretchJobs / cores;
    std::printf("FFT bound: %d jobs x %.1f us (forward + inverse, %d) / %u cores = %.1f ms; in-process stretch "
                "%.1f ms: %.0f %% of the bound\n",
                stretchJobs, pair * 1e6, static_cast<int>(WindowLength), cores, bound * 1e3,
                Median(times["engine"]) * 1e3, 100.0 * bound / Median(times["engine"]));
  }
  fs::remove_all(scratch);
  return 0;
}
