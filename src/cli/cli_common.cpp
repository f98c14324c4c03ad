#include "cli/cli_common.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <stdexcept>

#include "project/cell_format.h"

namespace brevon::cli {

Args::Args(std::vector<std::string> words) : words_(std::move(words)), used_(words_.size(), false) {}

std::optional<std::string> Args::option(const std::string& name) {
    const std::string key = "--" + name;
    for (size_t i = 0; i < words_.size(); ++i) {
        if (used_[i]) continue;
        if (words_[i] == key) {
            if (i + 1 >= words_.size()) throw UsageError{"option " + key + " needs a value"};
            used_[i] = used_[i + 1] = true;
            return words_[i + 1];
        }
        if (words_[i].rfind(key + "=", 0) == 0) {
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
    for (size_t i = 0; i < words_.size(); ++i) {
        if (used_[i]) continue;
        if (words_[i].rfind("--", 0) == 0) continue;
        used_[i] = true;
        return words_[i];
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
std::string FirstLine(std::istream& in) {
    std::string line;
    std::getline(in, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}
}  // namespace

std::string ReadPassword(const std::optional<std::string>& passwordFile, const std::string& prompt) {
    if (passwordFile) {
        std::ifstream in(*passwordFile, std::ios::binary);
        if (!in) throw std::runtime_error("Cannot read the password file '" + *passwordFile + "'.");
        return FirstLine(in);
    }
    if (isatty(STDIN_FILENO)) {
        std::fprintf(stderr, "%s", prompt.c_str());
        std::fflush(stderr);
        termios old{};
        const bool haveTerm = tcgetattr(STDIN_FILENO, &old) == 0;
        if (haveTerm) {
            termios quiet = old;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        }
        std::string line = FirstLine(std::cin);
        if (haveTerm) tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
        std::fprintf(stderr, "\n");
        return line;
    }
    return FirstLine(std::cin);
}

std::optional<std::vector<uint8_t>> ParseHexBytes(const std::string& text, size_t n) {
    std::vector<uint8_t> out;
    int high = -1;
    for (char c : text) {
        if (c == ' ' || c == '.' || c == ':') continue;
        const uint8_t v = HexValue(c);
        if (v == 0xFF) return std::nullopt;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<uint8_t>((high << 4) | v));
            high = -1;
        }
    }
    if (high >= 0 || out.size() != n) return std::nullopt;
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

}  // namespace brevon::cli
