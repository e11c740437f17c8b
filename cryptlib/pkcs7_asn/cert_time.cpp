// The CertTime record: reading it from time text, and the current time.
#include <cstdio>
#include <cstring>

#include "cryptlib/pkcs7_asn/der.h"
#include "platform/platform.h"

namespace {

// The number in digits [from, from + n) of text known to be digits.
int Digits(const char *text, int from, int n) {
  int v = 0;
  for (int i = from; i < from + n; i++) v = v * 10 + (text[i] - '0');
  return v;
}

bool LeadingDigits(const char *text, int n) {
  for (int i = 0; i < n; i++)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

}  // namespace

void CertTime_Parse(const char *szText, CertTime *pTime) {
  if (szText == nullptr || pTime == nullptr) return;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, fraction = 0;
  if (strlen(szText) > 15 && szText[14] == '.') sscanf(szText + 15, "%1d", &fraction);
  // Every certificate time has its fourteen digits, which the fields take
  // exactly as the scan below would; other text goes through the scan.
  if (LeadingDigits(szText, 14)) {
    year = Digits(szText, 0, 4);
    month = Digits(szText, 4, 2);
    day = Digits(szText, 6, 2);
    hour = Digits(szText, 8, 2);
    minute = Digits(szText, 10, 2);
    second = Digits(szText, 12, 2);
  } else {
    sscanf(szText, "%4d%2d%2d%2d%2d%2d", &year, &month, &day, &hour, &minute, &second);
  }
  pTime->wYear = static_cast<uint16_t>(year);
  pTime->bMonth = static_cast<uint8_t>(month);
  pTime->bDay = static_cast<uint8_t>(day);
  pTime->bHour = static_cast<uint8_t>(hour);
  pTime->bMinute = static_cast<uint8_t>(minute);
  pTime->bSecond = static_cast<uint8_t>(second);
  pTime->bFraction = static_cast<uint8_t>(fraction);
}

void CertTime_Now(CertTime *pTime) {
  if (pTime == nullptr) return;
  PlatLocalTime t{};
  Plat_LocalTime(&t);
  pTime->wYear = static_cast<uint16_t>(t.year);
  pTime->bMonth = static_cast<uint8_t>(t.month);
  pTime->bDay = static_cast<uint8_t>(t.day);
  pTime->bHour = static_cast<uint8_t>(t.hour);
  pTime->bMinute = static_cast<uint8_t>(t.minute);
  pTime->bSecond = static_cast<uint8_t>(t.second);
  pTime->bFraction = 0;
}
