// A small program the process tests start where the system's own tools differ between
// systems (no `sleep` or `cat` in cmd.exe). Its arguments are steps, done in order:
//   --pid-to FILE   writes its own pid to FILE
//   --out TEXT      writes TEXT to standard output; --err TEXT to standard error
//   --env NAME      writes the value of the environment variable NAME (UTF-8)
//   --cwd           writes the current folder (UTF-8)
//   --cat           copies standard input to standard output until its end
//   --sleep MS      waits
//   --exit N        ends with the exit code N (0 at the end of the steps otherwise)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <vector>

#if defined(_WIN32)
#include <windows.h>
#include <shellapi.h>
#include <fcntl.h>
#include <io.h>
#include <process.h>
#else
#include <unistd.h>
#endif

namespace {

#if defined(_WIN32)
std::string utf8(const std::wstring& w) {
  if (w.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}
#endif

std::string env(const char* name) {
#if defined(_WIN32)
  wchar_t buf[32768];
  std::wstring wname(name, name + std::char_traits<char>::length(name));
  DWORD n = ::GetEnvironmentVariableW(wname.c_str(), buf, 32768);
  return utf8(std::wstring(buf, n));
#else
  const char* v = std::getenv(name);
  return v ? v : "";
#endif
}

std::string cwd() {
#if defined(_WIN32)
  wchar_t buf[32768];
  DWORD n = ::GetCurrentDirectoryW(32768, buf);
  return utf8(std::wstring(buf, n));
#else
  char buf[4096];
  return ::getcwd(buf, sizeof buf) ? buf : "";
#endif
}

}  // namespace

int main(int argc, char** argv) {
#if defined(_WIN32)
  // The arguments in UTF-8, read back from the wide command line by the system's rules.
  std::vector<std::string> wide_args;
  std::vector<char*> wide_argv;
  if (wchar_t** w = ::CommandLineToArgvW(::GetCommandLineW(), &argc)) {
    for (int i = 0; i < argc; ++i) wide_args.push_back(utf8(w[i]));
    for (std::string& a : wide_args) wide_argv.push_back(a.data());
    argv = wide_argv.data();
    ::LocalFree(w);
  }
  // Bytes pass as they are, no line ends added.
  ::_setmode(::_fileno(stdin), _O_BINARY);
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
#endif
  for (int i = 1; i < argc; ++i) {
    std::string step = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : "";
    if (step == "--pid-to") {
      // Written aside and renamed, so whoever sees the file sees the whole number.
      std::string aside = std::string(value) + ".part";
      std::ofstream(aside) << ::getpid();
      std::rename(aside.c_str(), value);
      ++i;
    } else if (step == "--out" || step == "--err") {
      std::FILE* to = step == "--out" ? stdout : stderr;
      std::fputs(value, to);
      std::fflush(to);
      ++i;
    } else if (step == "--env") {
      std::fputs(env(value).c_str(), stdout);
      std::fflush(stdout);
      ++i;
    } else if (step == "--cwd") {
      std::fputs(cwd().c_str(), stdout);
      std::fflush(stdout);
    } else if (step == "--cat") {
      char buf[4096];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) {
        std::fwrite(buf, 1, n, stdout);
        std::fflush(stdout);
      }
    } else if (step == "--sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(value)));
      ++i;
    } else if (step == "--exit") {
      return std::atoi(value);
    } else {
      std::fprintf(stderr, "unknown step %s\n", argv[i]);
      return 125;
    }
  }
  return 0;
}
