#include "Kelvod/KelvodApi.h"

#include "Kelvod/KelvodService.h"

namespace nuv {

namespace {

TKelvodHttpResponse NotYet() {
  TKelvodHttpResponse r;
  r.Status = 501;
  r.ContentType = "text/plain; charset=utf-8";
  r.Body = "not implemented\n";
  return r;
}

}  // namespace

TKelvodApi::TKelvodApi(const TKelvodService& service) : service_(service) {}
TKelvodApi::~TKelvodApi() = default;

void TKelvodApi::Event(const TKelvodEvent&) {}

TKelvodHttpResponse TKelvodApi::Metrics(const TKelvodHttpRequest&) { return NotYet(); }
TKelvodHttpResponse TKelvodApi::Sensors(const TKelvodHttpRequest&) { return NotYet(); }
TKelvodHttpResponse TKelvodApi::History(const TKelvodHttpRequest&, const std::string&) {
  return NotYet();
}

}  // namespace nuv
