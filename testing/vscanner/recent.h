// A small cache of shared renderings and encodings, newest first: the scanner sends
// one page many times (rows, strips, files) and a batch sent again asks for the
// same pages again.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vscan {

template <class T>
class Recent {
public:
    explicit Recent(size_t keep) : keep_(keep) {}
    std::shared_ptr<const T> Find(const std::string& key) {
        for (size_t i = 0; i < items_.size(); ++i)
            if (items_[i].first == key) {
                auto hit = items_[i];
                items_.erase(items_.begin() + static_cast<long>(i));
                items_.insert(items_.begin(), hit);
                return hit.second;
            }
        return nullptr;
    }
    void Add(const std::string& key, std::shared_ptr<const T> item) {
        items_.insert(items_.begin(), {key, std::move(item)});
        if (items_.size() > keep_) items_.resize(keep_);
    }

private:
    size_t keep_;
    std::vector<std::pair<std::string, std::shared_ptr<const T>>> items_;
};

}  // namespace vscan
