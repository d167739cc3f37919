/*
 * Turns the raw values of a report into Russian text for support staff. Small helpers cut text,
 * pick plural forms and round durations; ClockNote, Sentence and Summary build whole phrases out
 * of them. The functions share no mutable state and can be called in any order. Field text that
 * goes into a sentence passes through Cut first, which keeps a huge report from making a huge
 * page. Nothing here escapes HTML: the results are plain text.
 */
#include "internal/ingest/console/wording.h"

#include <array>
#include <cstdlib>

#include "internal/ingest/console/page_frame.h"

namespace vek::ingest::console {

namespace {

using Kind = findings::Item::Kind;

// In UTF-8 the bytes after the first one of a character have the form 10xxxxxx, and any other byte
// starts one. "ж" is D0 B6: D0 counts, B6 does not. The bytes are not validated.
bool StartsCharacter(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

// The byte where the character after the first `limit` ones starts, or npos.
size_t CutAt(std::string_view text, size_t limit) {
  // A text never has more characters than bytes, so a short one is settled without a walk.
  if (text.size() <= limit) return std::string_view::npos;
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (!StartsCharacter(text[i])) continue;
    // Tested before the count goes up, so this is the start of character limit + 1: "абвгд" with
    // limit 3 gives byte 6. A text of exactly `limit` characters runs off the loop and yields
    // npos. The walk stops here, so a million-byte field costs no more than its first few hundred
    // bytes.
    if (chars == limit) return i;
    ++chars;
  }
  return std::string_view::npos;
}

// The bound applies to each item, not to the list: the result still grows with the number of
// items.
std::string Joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += ", ";
    out += Cut(item);
  }
  return out;
}

// "«ошибка»" for a status, its error text after a colon when there is one.
std::string Outcome(std::string_view status, std::string_view error) {
  std::string out = std::string(StatusOf(status).word);
  if (!error.empty()) out += ": " + Cut(error);
  return out;
}

// A count of a unit for a gap: "2 месяца".
struct Unit {
  // The table in ShowGap lists these from the largest to the smallest; the size is in seconds and
  // the three forms are in the order Plural() takes them.
  int64_t seconds;
  std::string_view one, few, many;
};

}  // namespace

// The ellipsis comes on top of the limit, so a cut text is limit + 1 characters long.
std::string Cut(std::string_view text, size_t limit) {
  const size_t at = CutAt(text, limit);
  if (at == std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, at)) + "…";
}

bool Longer(std::string_view text, size_t limit) {
  return CutAt(text, limit) != std::string_view::npos;
}

std::string_view Plural(int64_t n, std::string_view one, std::string_view few,
                        std::string_view many) {
  // The sign does not change the noun: -2 takes the same form as 2.
  const int64_t m = std::llabs(n);
  // The teens go first because their last digit misleads: 111 ends in 1, yet 111 % 100 is 11, so
  // it takes `many`, while 101 goes on to the next line and takes `one`.
  if (m % 100 >= 11 && m % 100 <= 14) return many;
  if (m % 10 == 1) return one;
  if (m % 10 >= 2 && m % 10 <= 4) return few;
  return many;
}

std::string Grouped(int64_t n) {
  std::string digits = std::to_string(std::llabs(n));
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A separator goes where the number of digits left is a multiple of three. 1234567 has seven
    // digits, so it gets one before index 1 (six left) and one before index 4 (three left). The
    // test i > 0 keeps 123456 from starting with a separator. The sign is added at the end so that
    // it does not count as a digit.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += "\u00A0";
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

std::string Counted(int64_t n, std::string_view one, std::string_view few, std::string_view many) {
  return Grouped(n) + "\u00A0" + std::string(Plural(n, one, few, many));
}

// The scale is picked from the exact value, then the number is rounded to the nearest by adding
// half a unit before the division: 88 742 900 ns plus 500 000, divided by 1 000 000, is 89 ms.
std::string ShowDuration(platform::Duration d) {
  const int64_t ns = d.count();
  if (ns < 0) return "—";
  if (ns < 1'000'000) return std::to_string((ns + 500) / 1000) + " мкс";
  if (ns < 1'000'000'000) return std::to_string((ns + 500'000) / 1'000'000) + " мс";
  if (ns < 60'000'000'000) {
    const int64_t tenths = (ns + 50'000'000) / 100'000'000;
    // Just under a minute the tenths can round up to 600. 59.94 s gives 599 and "59,9 с"; 59.96 s
    // gives 600 and drops through to the minutes below, which print "1 мин" where this branch
    // would print "60 с".
    if (tenths < 600) {
      std::string out = std::to_string(tenths / 10);
      // Whole seconds lose their fraction ("5 с"), and the decimal mark is a comma, as Russian
      // writes it.
      if (tenths % 10 != 0) out += "," + std::to_string(tenths % 10);
      return out + " с";
    }
  }
  const int64_t s = (ns + 500'000'000) / 1'000'000'000;
  if (s < 3600) {
    std::string out = std::to_string(s / 60) + " мин";
    if (s % 60 != 0) out += " " + std::to_string(s % 60) + " с";
    return out;
  }
  // From an hour on the seconds are dropped, not rounded: 3780 s is "1 ч 3 мин", and so is 3839 s.
  // Hours are the largest unit, so a day and an hour read "25 ч".
  std::string out = std::to_string(s / 3600) + " ч";
  if (s / 60 % 60 != 0) out += " " + std::to_string(s / 60 % 60) + " мин";
  return out;
}

// The words and classes are literals, so the views returned stay valid after the call.
StatusLook StatusOf(std::string_view value) {
  struct Known {
    std::string_view value;
    StatusLook look;
  };
  static constexpr std::array kKnown = {
      Known{"ok", {"успешно", "status-ok"}},
      Known{"error", {"ошибка", "status-error"}},
      Known{"timeout", {"превышено время ожидания", "status-timeout"}},
      Known{"not_found", {"не найдено", "status-not_found"}},
  };
  for (const Known& k : kKnown) {
    if (k.value == value) return k.look;
  }
  // The unknown value itself is not echoed: neither the text nor the class attribute can carry
  // what a report put there.
  return {"неизвестное состояние", "status-unknown"};
}

std::string ShowGap(int64_t seconds) {
  // Calendar months and years on average: a gap is told, not reckoned to the day.
  static constexpr std::array kUnits = {
      Unit{31'556'952, "год", "года", "лет"}, Unit{2'629'746, "месяц", "месяца", "месяцев"},
      Unit{86'400, "день", "дня", "дней"},    Unit{3600, "ч", "ч", "ч"},
      Unit{60, "мин", "мин", "мин"},          Unit{1, "с", "с", "с"},
  };
  // The direction is lost here; ClockNote puts it in words before calling.
  const int64_t gap = std::llabs(seconds);
  std::string out;
  for (size_t i = 0; i < kUnits.size(); ++i) {
    int64_t n = gap / kUnits[i].seconds;
    // Skips the units larger than the gap. The first one that fits is the leading unit, and the
    // break below ends the loop with it.
    if (n == 0) continue;
    // The second unit is rounded to the nearest, carrying into the first one when it fills it.
    int64_t m = 0;
    // Seconds have no smaller unit to follow them.
    if (i + 1 < kUnits.size()) {
      const Unit& next = kUnits[i + 1];
      // For 3 h 10 min 7 s the remainder after three hours is 607 s; (607 + 30) / 60 is 10, so the
      // text is "3 ч 10 мин".
      m = (gap - n * kUnits[i].seconds + next.seconds / 2) / next.seconds;
      // For 23:59:50 the remainder is 3590 s, which rounds to 60 minutes, a full hour: 23 becomes
      // 24 and the minutes vanish. The result is "24 ч", not "1 день", because the leading unit is
      // not chosen again.
      if (m * next.seconds >= kUnits[i].seconds) {
        ++n;
        m = 0;
      }
    }
    out = std::to_string(n) + " " +
          std::string(Plural(n, kUnits[i].one, kUnits[i].few, kUnits[i].many));
    if (m != 0) {
      const Unit& next = kUnits[i + 1];
      out += " " + std::to_string(m) + " " + std::string(Plural(m, next.one, next.few, next.many));
    }
    break;
  }
  // Only a gap of zero leaves `out` empty.
  return out.empty() ? "0 с" : out;
}

std::string ClockNote(const platform::Time& generated, const platform::Time& received) {
  // A time that was not set says nothing about the clock, so there is no note; otherwise a missing
  // time would read as a gap of centuries.
  if (generated.IsZero() || received.IsZero()) return {};
  const int64_t ahead = generated.unix_seconds - received.unix_seconds;
  // Strictly greater: 300 s gives no note, 301 s gives "5 мин 1 с". At most one of the two tests
  // can hold.
  if (ahead > kClockTolerance) return "Часы компьютера спешат на " + ShowGap(ahead);
  if (-ahead > kClockTolerance) return "Часы компьютера отстают на " + ShowGap(-ahead);
  return {};
}

// Each kind reads only its own fields of the item, so what a field means depends on the kind:
// `number` is an HTTP answer for one and an MTU for another.
std::string Sentence(const findings::Item& it) {
  const std::string subject = Cut(it.subject);
  switch (it.kind) {
    case Kind::kCheckError:
      // The most telling fact wins: the error text if there is one, then the wording for a
      // timeout, then the status in brackets.
      if (!it.error.empty()) return "Проверка " + subject + " не прошла: " + Cut(it.error);
      if (it.status == "timeout") {
        return "Проверка " + subject + " не получила ответа за отведённое время";
      }
      return "Проверка " + subject + " не прошла (" + Outcome(it.status, {}) + ")";
    case Kind::kCheckStatusCode:
      return "Проверка " + subject + " получила ответ " + std::to_string(it.number);
    case Kind::kCheckDuration:
      return "Проверка " + subject + " длилась " + ShowDuration(it.duration);
    case Kind::kNoInterfaces:
      return "Сетевых интерфейсов на компьютере нет";
    case Kind::kInterface: {
      const bool up = findings::HasFlag(it.detail, "up");
      std::string out = "Интерфейс " + subject + (up ? " включён" : " выключен");
      if (it.addresses.empty()) return out + ", адресов нет";
      // That the addresses are only local is not checked here; the sentence relies on the finding
      // that supplied the item.
      return out + (up ? ", адреса только локальные: " : ", адреса: ") + Joined(it.addresses);
    }
    case Kind::kLinkLocal:
      return "Интерфейс " + subject + " не получил адрес по DHCP, у него только " +
             Joined(it.addresses);
    case Kind::kGeneratedAt:
      return "По часам компьютера отчёт создан " + ShowTime(it.time) + " UTC";
    case Kind::kPingBlocked: {
      std::string out = "Ping до " + subject + " не прошёл (" + Outcome(it.status, it.error) +
                        "), а HTTPS работает";
      // Zero stands for no answer code, and the sentence then ends at "работает".
      if (it.number != 0) out += ": ответ " + std::to_string(it.number);
      return out;
    }
    case Kind::kToolMissing: {
      // `detail` holds the command as it is typed, such as "tracert"; the subject, an identifier
      // such as "windows-tracert", is used only when it is empty.
      std::string out =
          "Команда " + (it.detail.empty() ? subject : Cut(it.detail)) + " не найдена на компьютере";
      if (!it.error.empty()) out += ": " + Cut(it.error);
      return out;
    }
    case Kind::kLowMTU:
      return "У интерфейса " + subject + " MTU " + std::to_string(it.number);
    case Kind::kNoChecks:
      return "Проверки HTTPS не выполнялись";
    case Kind::kNoCommands:
      return "Команды не запускались";
  }
  // The switch has no default, so a compiler that warns about unhandled enumerators can point at a
  // new kind. Until it gets a sentence, such a kind shows its text form, still cut to the bound.
  return Cut(findings::Line(it));
}

std::string Summary(const std::vector<findings::Finding>& found) {
  if (found.empty()) return "Главное: находок нет";
  std::array<int64_t, 3> counts{};
  // The severity is used as an index without a check, so its values must stay within 0 to 2. A
  // further severity needs a larger `counts` and another row in kNouns.
  for (const findings::Finding& f : found) ++counts[static_cast<size_t>(f.severity)];
  // Nothing is sorted here: the caller must pass the findings with the worst one first, or the
  // headline names the wrong one.
  std::string out = "Главное: " + std::string(found.front().title) + " · ";
  struct Noun {
    std::string_view one, few, many;
  };
  // The rows follow the numeric values of Severity, since both arrays are read with the same
  // index.
  static constexpr std::array<Noun, 3> kNouns = {
      Noun{"проблема", "проблемы", "проблем"},
      Noun{"предупреждение", "предупреждения", "предупреждений"},
      Noun{"сведение", "сведения", "сведений"},
  };
  bool first = true;
  for (size_t s = 0; s < counts.size(); ++s) {
    // Severities without findings are left out, so `first`, not the index, decides where a comma
    // goes.
    if (counts[s] == 0) continue;
    if (!first) out += ", ";
    first = false;
    out += Counted(counts[s], kNouns[s].one, kNouns[s].few, kNouns[s].many);
  }
  return out;
}

// Without ": " find() gives npos and substr() takes the whole title. The result is a view into the
// argument, so the text behind it must outlive it.
std::string_view ShortTitle(std::string_view title) { return title.substr(0, title.find(": ")); }

}  // namespace vek::ingest::console
