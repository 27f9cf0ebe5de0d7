// The list of a program's features, in construction order; it owns them.
#pragma once

#include <vector>

namespace feature {

class Feature;

class FeatureManager {
 public:
  FeatureManager() = default;
  // Deletes the features, always the first of the list.
  virtual ~FeatureManager();
  FeatureManager(const FeatureManager&) = delete;
  FeatureManager& operator=(const FeatureManager&) = delete;

  // Exact name; an unknown one is logged and changes nothing.
  virtual void enable(const char* name, bool enable);

  // Add appends; remove drops every equal entry.
  void registerFeature(Feature* feature, bool add);
  // The first feature of that exact name, or null.
  Feature* findFeature(const char* name) const;
  void setAllEnabled(bool enable);

  const std::vector<Feature*>& features() const noexcept { return features_; }

 private:
  std::vector<Feature*> features_;
};

}  // namespace feature
