// Rule lines from words, and the edits of a rule file that grant and revoke them.
#pragma once

#include <string>
#include <vector>

// "[ADDRESS[/LEN]:]PORT[-LAST]" into rule lines: without an address, one line for each family
// ("0.0.0.0/0:P,L" and "[::]/0:P,L"). Returns "" or what is wrong, in words.
std::string rule_lines_for(const std::string &words, std::vector<std::string> *lines);

struct Edit {
    std::string content;               // the file's new content
    std::vector<std::string> notes;    // what was done or left, line by line
    bool changed;
};

// Appends each rule that the content does not already grant; every other byte stays.
Edit grant_rules(const std::string &content, const std::vector<std::string> &rules);

// Removes the lines that are exactly these rules; every other byte stays.
Edit revoke_rules(const std::string &content, const std::vector<std::string> &rules);

// Replaces `path` with `content` atomically: a temporary file in the same directory, written
// and synced, then renamed over it. The owner and mode of an existing file are kept; a new one
// is root's, mode 644. Returns "" or the error.
std::string replace_file(const std::string &path, const std::string &content);
