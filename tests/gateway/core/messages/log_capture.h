/*
 * Attaches an appender to the "ZvorMG" logger for as long as the capture lives, and records each
 * event's message and level in two parallel vectors under one mutex. Tests can then count lines or
 * look one up by substring. The constructor adds the appender and the destructor removes it;
 * copying is deleted so that the removal happens only once.
 */
#pragma once
// Collects the log lines written while it lives (logger "ZvorMG"), so tests can look for exact texts.

#include <log4cplus/appender.h>
#include <log4cplus/logger.h>
#include <log4cplus/spi/loggingevent.h>

#include <mutex>
#include <string>
#include <vector>

namespace testutil {

class LogCapture {
  public:
    LogCapture() : appender_(new Sink), logger_(log4cplus::Logger::getInstance("ZvorMG")) {
        logger_.addAppender(appender_);
    }
    ~LogCapture() { logger_.removeAppender(appender_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Returns a snapshot copied under the sink's lock, so a reader never sees a message without
    // its level.
    std::vector<std::string> lines() const { return sink().lines(); }
    // Lines that contain `text`.
    int count(const std::string& text) const {
        int n = 0;
        for (auto& l : lines())
            if (l.find(text) != std::string::npos) ++n;
        return n;
    }
    bool contains(const std::string& text) const { return count(text) > 0; }
    // Level of the first line that contains `text`, or 0.
    int levelOf(const std::string& text) const { return sink().levelOf(text); }

  private:
    class Sink : public log4cplus::Appender {
      public:
        // log4cplus expects a derived appender to call destructorImpl from its own destructor.
        ~Sink() override { destructorImpl(); }
        void close() override {}
        std::vector<std::string> lines() const {
            std::lock_guard lock(mutex_);
            return lines_;
        }
        int levelOf(const std::string& text) const {
            std::lock_guard lock(mutex_);
            // Both vectors grow together under one lock, so an index matches in each: a match at
            // lines_[2] returns levels_[2].
            for (std::size_t i = 0; i < lines_.size(); ++i)
                if (lines_[i].find(text) != std::string::npos) return levels_[i];
            return 0;
        }

      protected:
        void append(const log4cplus::spi::InternalLoggingEvent& event) override {
            std::lock_guard lock(mutex_);
            lines_.push_back(event.getMessage());
            levels_.push_back(event.getLogLevel());
        }

      private:
        mutable std::mutex mutex_;
        std::vector<std::string> lines_;
        std::vector<int> levels_;
    };

    // The downcast holds because appender_ is only ever set to a new Sink in the constructor.
    Sink& sink() const { return static_cast<Sink&>(*appender_); }

    log4cplus::SharedAppenderPtr appender_;
    log4cplus::Logger logger_;
};

}  // namespace testutil
