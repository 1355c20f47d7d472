// What Kelvod's HTTP routes answer, from the service's pollers: the metrics, the
// sensors' states and their history (from the day files and a ring of recent readings).
// Fed with every event of the service; it never blocks the loop for long.
//
// The ring keeps, per sensor, its readings of the last 5 minutes as they came (300 at
// most: at short intervals that is less than 5 minutes), and before them one reading a
// minute (the first of each minute) for up to 24 hours: at most 1,741 points of 8 bytes
// and 4 per probe. A change of the sensor's probes starts its ring afresh. History
// answers come from the day files where there are any, and from the ring for the time
// after the newest row found in the files; at most 10,000 rows, evenly thinned beyond.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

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

  static constexpr std::size_t kMaxHistoryRows = 10000;

 private:
  // Points in time order: times in Unix milliseconds, Stride values each.
  struct TPoints {
    std::deque<std::int64_t> Times;
    std::deque<std::int32_t> Values;
    void Push(std::int64_t ms, const std::int32_t* values, std::size_t stride);
    void PopOldest(std::size_t stride);
  };
  struct TRing {
    std::vector<std::string> Probes;
    TPoints Minutes;  // one a minute, older than Recent
    TPoints Recent;
  };
  class TRows;

  // The ring's points within [fromMs, toMs] and after the given time; columns: the
  // rows' column of each of the ring's probes.
  void AddRing(TRows& rows, const TRing& ring, std::int64_t after,
               const std::vector<std::size_t>& columns, std::int64_t fromMs,
               std::int64_t toMs) const;
  void Forget();

  // The keys of one sensor's lines in /metrics (name, labels and "} "), made from its
  // name and its probes' names and made again when one of them changes.
  struct TSensorKeys {
    std::string Name;
    std::vector<std::string> Probes;
    std::string Text;                 // the keys one after another
    std::vector<std::uint32_t> Ends;  // key i is Text[Ends[i - 1], Ends[i])
    std::string_view Key(std::size_t i) const {
      const std::uint32_t from = i == 0 ? 0 : Ends[i - 1];
      return std::string_view(Text).substr(from, Ends[i] - from);
    }
  };
  static void MakeKeys(TSensorKeys& k, const std::string& name,
                       const std::vector<TKelvodValue>& values);

  const TKelvodService& service_;
  std::unordered_map<std::string, TRing> rings_;
  std::vector<TSensorKeys> keys_;  // per poller, in the service's order
  // The process_* families, and when they were read (KelvodNowMs).
  void ProcessPart(std::string& out) const;
  std::string processText_;
  std::int64_t processAtMs_ = 0;
  std::size_t metricsSize_ = 0;    // the last exposition's size, to reserve the next
  double processStart_ = 0;        // Unix seconds
  std::vector<std::int32_t> row_;  // reused for each reading
};

}  // namespace nuv
