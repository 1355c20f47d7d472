// What Kelvod's HTTP routes answer, from the service's pollers: the metrics, the
// sensors' states and their history (from the day files and a ring of recent readings).
// Fed with every event of the service; it never blocks the loop for long.
#pragma once

#include <string>

#include "Kelvod/KelvodHttpTypes.h"
#include "Kelvod/KelvodOutput.h"

namespace nuv {

class TKelvodService;

class TKelvodApi {
 public:
  explicit TKelvodApi(const TKelvodService& service);
  ~TKelvodApi();
  TKelvodApi(const TKelvodApi&) = delete;
  TKelvodApi& operator=(const TKelvodApi&) = delete;

  // Every event of the service, after it was written out.
  void Event(const TKelvodEvent& e);

  TKelvodHttpResponse Metrics(const TKelvodHttpRequest& request);
  TKelvodHttpResponse Sensors(const TKelvodHttpRequest& request);
  TKelvodHttpResponse History(const TKelvodHttpRequest& request, const std::string& sensor);

 private:
  const TKelvodService& service_;
};

}  // namespace nuv
