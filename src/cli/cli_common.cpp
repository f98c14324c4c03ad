#include "cli/cli_common.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "files/project_file.h"
#include "platform/files.h"
#include "platform/line_input.h"
#include "platform/terminal.h"
#include "project/cell_format.h"

namespace brevon::cli {

Args::Args(std::vector<std::string> words) : words_(std::move(words)), used_(words_.size(), false) {}

std::optional<std::string> Args::option(const std::string& name) {
    const std::string key = "--" + name;
    for (size_t i = 0; i < words_.size(); ++i) {
        if (used_[i]) continue;
        if (words_[i] == key) {
            // The next word is the value only if nothing else has claimed it
            // and it is not itself an option: "--out --defaults" is a missing
            // value, not a file named "--defaults". Such a value is written
            // "--out=--defaults".
            if (i + 1 >= words_.size() || used_[i + 1] || words_[i + 1].rfind("--", 0) == 0)
                throw UsageError{"option " + key + " needs a value"};
            used_[i] = used_[i + 1] = true;
            return words_[i + 1];
        }
        if (words_[i].rfind(key + "=", 0) == 0) {
            if (words_[i].size() == key.size() + 1) throw UsageError{"option " + key + " needs a value"};
            used_[i] = true;
            return words_[i].substr(key.size() + 1);
        }
    }
    return std::nullopt;
}

bool Args::flag(const std::string& name) {
    const std::string key = "--" + name;
    for (size_t i = 0; i < words_.size(); ++i) {
        if (!used_[i] && words_[i] == key) {
            used_[i] = true;
            return true;
        }
    }
    return false;
}

std::string Args::positional(const std::string& what) {
    const auto isOption = [this](size_t i) { return words_[i].rfind("--", 0) == 0; };
    // A word right after an option not read yet may be that option's value
    // ("show --password-file pw p.bvp"): it is taken only when no other word
    // is left, since the option may as well be a flag ("--sticky TOKEN").
    std::optional<size_t> afterOption;
    for (size_t i = 0; i < words_.size(); ++i) {
        if (used_[i] || isOption(i)) continue;
        const bool mayBeValue =
            i > 0 && !used_[i - 1] && isOption(i - 1) && words_[i - 1].find('=') == std::string::npos;
        if (mayBeValue) {
            if (!afterOption) afterOption = i;
            continue;
        }
        used_[i] = true;
        return words_[i];
    }
    if (afterOption) {
        used_[*afterOption] = true;
        return words_[*afterOption];
    }
    throw UsageError{"missing " + what};
}

void Args::finish() {
    for (size_t i = 0; i < words_.size(); ++i)
        if (!used_[i]) throw UsageError{"unexpected argument '" + words_[i] + "'"};
}

void StderrUi::showMessage(const Message& message) {
    ++messageCount;
    PrintError(message.text);
}

bool StderrUi::askYesNo(const Message&) { return true; }

void PrintError(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
}

namespace {
int gStdoutError = 0;  // errno of the first failed write to stdout

void NoteStdoutFailure() {
    if (gStdoutError == 0) gStdoutError = errno != 0 ? errno : EIO;
}
}  // namespace

void PrintText(const std::string& text) {
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
        NoteStdoutFailure();
}

void PrintLine(const std::string& line) { PrintText(line + "\n"); }

void PrintSecret(std::string_view text) {
    errno = 0;
    if (std::fflush(stdout) != 0) NoteStdoutFailure();
    // After a failure nothing more is written: the output is already incomplete.
    if (gStdoutError != 0) return;
    if (!platform::WriteAll(STDOUT_FILENO, text.data(), text.size())) NoteStdoutFailure();
}

bool CloseStandardOutput() {
    errno = 0;
    if (std::fflush(stdout) != 0) NoteStdoutFailure();
    if (std::ferror(stdout) && gStdoutError == 0) gStdoutError = EIO;
    errno = 0;
    if (std::fclose(stdout) != 0) NoteStdoutFailure();
    if (gStdoutError == 0) return true;
    PrintError(std::string("Cannot write to standard output: ") + std::strerror(gStdoutError) + ".");
    return false;
}

namespace {

// Drops a UTF-8 byte-order mark in front and cuts at the first line end;
// `text` is wiped when it goes.
Secret FirstLineOf(const Secret& text) {
    std::string_view rest = text;
    if (rest.substr(0, 3) == "\xEF\xBB\xBF") rest.remove_prefix(3);
    size_t end = rest.find('\n');
    if (end == std::string_view::npos) end = rest.size();
    if (end > 0 && rest[end - 1] == '\r') --end;
    return Secret(rest.substr(0, end));
}

// The first line of standard input, read straight from the descriptor so no
// stream buffer keeps a copy of it.
Secret StdinLine(const std::string& what) {
    Secret raw;
    std::string reason;
    if (!platform::ReadLineFromDescriptor(STDIN_FILENO, kMaxPasswordInput, raw, reason))
        throw std::runtime_error("Cannot read the " + what + " from standard input: " + reason + ".");
    return FirstLineOf(raw);
}

Secret FileLine(const std::string& path, const std::string& what) {
    if (path == "-") return StdinLine(what);
    Secret raw;
    platform::FileError error;
    if (!platform::ReadSecretFile(path, kMaxPasswordInput, raw, &error))
        throw std::runtime_error("Cannot read the " + what + " file: " + error.text + ".");
    return FirstLineOf(raw);
}

Secret PromptLine(const std::string& prompt) {
    std::fprintf(stderr, "%s", prompt.c_str());
    std::fflush(stderr);
    Secret raw;
    std::string reason;
    bool ok = false;
    {
        const platform::EchoOff quiet(STDIN_FILENO);
        ok = platform::ReadLineFromDescriptor(STDIN_FILENO, kMaxPasswordInput, raw, reason);
    }
    std::fprintf(stderr, "\n");
    if (!ok) throw std::runtime_error("Cannot read the password: " + reason + ".");
    return FirstLineOf(raw);
}

}  // namespace

PasswordOptions PasswordOptionsFrom(Args& args) {
    PasswordOptions options;
    options.file = args.option("password-file");
    options.allowEmpty = args.flag("empty-password");
    return options;
}

Secret ReadPassword(const PasswordOptions& options, const std::string& prompt) {
    Secret password;
    if (options.file)
        password = FileLine(*options.file, "password");
    else if (isatty(STDIN_FILENO))
        password = PromptLine(prompt);
    else
        password = StdinLine("password");
    // The file key pads a password's last block with zero bytes, so "abc",
    // "abc\0" and, for the empty-password guard, "\0" would look alike.
    if (password.find('\0') != std::string::npos) {
        platform::SecureWipe(password.data(), password.size());
        throw std::runtime_error("The password contains a NUL byte; a password cannot hold one.");
    }
    if (password.empty() && !options.allowEmpty)
        throw std::runtime_error("The file password is empty; an empty password is used only with --empty-password.");
    return password;
}

Secret ReadPassword(const std::optional<std::string>& passwordFile, const std::string& prompt) {
    return ReadPassword(PasswordOptions{passwordFile, false}, prompt);
}

Secret ReadSecretLine(const std::string& path, const std::string& what) { return FileLine(path, what); }

std::optional<std::vector<uint8_t>> ParseHexBytes(std::string_view text, size_t n) {
    // Sized once and never grown: the bytes may be a password, and a growing
    // vector would leave partial copies in freed memory. Callers wipe the result.
    std::vector<uint8_t> out(n);
    size_t used = 0;
    int high = -1;
    for (char c : text) {
        if (c == ' ' || c == '.' || c == ':') continue;
        const uint8_t v = HexValue(c);
        if (v == 0xFF || used == n) {
            platform::SecureWipe(out.data(), out.size());
            return std::nullopt;
        }
        if (high < 0) {
            high = v;
        } else {
            out[used++] = static_cast<uint8_t>((high << 4) | v);
            high = -1;
        }
    }
    if (high >= 0 || used != n) {
        platform::SecureWipe(out.data(), out.size());
        return std::nullopt;
    }
    return out;
}

std::optional<uint32_t> ParseHexId(const std::string& text) {
    const auto bytes = ParseHexBytes(text, 4);
    if (!bytes) return std::nullopt;
    return (uint32_t{(*bytes)[0]} << 24) | (uint32_t{(*bytes)[1]} << 16) | (uint32_t{(*bytes)[2]} << 8) |
           uint32_t{(*bytes)[3]};
}

std::string HexUpper(const uint8_t* data, size_t n) {
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    s.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        s.push_back(digits[data[i] >> 4]);
        s.push_back(digits[data[i] & 0xF]);
    }
    return s;
}

std::optional<uint32_t> ParseCount(const std::string& text, uint32_t max) {
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    if (digits.empty() || digits.size() > 20) return std::nullopt;
    uint64_t value = 0;
    for (char c : digits) {
        const uint8_t v = HexValue(c);
        if (v == 0xFF || (!hex && v > 9)) return std::nullopt;
        value = value * (hex ? 16u : 10u) + v;
        if (value > max) return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

bool TokenLibraryUsable(const TokenLibraryTable& library) {
    const std::string problem = CheckTokenLibrary(library);
    if (problem.empty()) return true;
    PrintError(problem);
    return false;
}

void SeedFromOperatingSystem(RandomGenerator& random) {
    if (!random.SeedFromOs()) throw std::runtime_error("Cannot seed the random generator from the operating system.");
}

namespace {

bool LoadWithPassword(Project& project, const std::string& file, std::string_view password, RandomGenerator& random,
                      const platform::RegularFile* held) {
    const Result loaded = LoadProjectFile(project, file, password, random, held);
    if (loaded.ok()) return true;
    PrintError(FileErrorLine(loaded));
    return false;
}

}  // namespace

bool LoadProjectWithPassword(Project& project, const std::string& file, const PasswordOptions& options,
                             RandomGenerator& random) {
    const Secret password = ReadPassword(options, kPasswordPrompt);
    return LoadWithPassword(project, file, password, random, nullptr);
}

bool LoadProjectToWriteBack(LoadedProject& loaded, const std::string& file, const PasswordOptions& options,
                            RandomGenerator& random, bool hold) {
    loaded.password_.emplace(ReadPassword(options, kPasswordPrompt));
    if (hold) {
        loaded.held = LockProjectFile(file);
        if (!loaded.held.ok()) {
            PrintError(FormatMessage(MessageId::FileOpenError) + " " + loaded.held.error().text);
            return false;
        }
    }
    return LoadWithPassword(loaded.project, file, loaded.password(), random, hold ? &loaded.held : nullptr);
}

}  // namespace brevon::cli
