/*
 * Puts the sentences together from names that the caller has already looked up.
 */
#include "policy_words.h"

#include <cstring>

std::string unsearchable_words(const std::string &directory, bool permission_directory, const char *whom)
{
    return std::string(permission_directory ? "the permission directory " : "") + directory +
           " is not searchable for " + whom + ", so none of its entries can be reached";
}

std::string unenterable_words(const std::string &directory, int error)
{
    return "the permission directory " + directory + " cannot be entered: " + strerror(error);
}

std::string rule_file_trust_words(const RuleFileNames &names, const struct stat &st)
{
    // Root is ruled out first, so root's own file for user 0 is not reported here.
    if (st.st_uid != 0 && st.st_uid == names.uid)
        return names.shown + " is " + names.user + "'s own file: " + names.user + " can change what it grants";
    if (st.st_uid != 0)
        return names.shown + " is owned by " + names.owner + ", who can change what it grants";
    // The first match alone is reported: a root-owned file with mode 0666 is called writable by
    // everyone, and its group is not mentioned.
    if ((st.st_mode & S_IWOTH) != 0)
        return names.shown + " is writable by everyone: anyone can change what it grants";
    if ((st.st_mode & S_IWGRP) != 0)
        return names.shown + " is writable by group " + names.group + ": its members can change what it grants";
    return "";
}
