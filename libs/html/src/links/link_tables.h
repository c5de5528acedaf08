// The fixed host tables of link analysis: redirectors, mail-security link wrappers, sender
// click-tracking domains and brand families.
#pragma once

#include <array>
#include <string_view>

namespace orvel::html::links::tables {

// Fixed host names and file extensions as compile-time constants, with no code of their own.
// Entries are in lower case without scheme or path, and the lists are not sorted, so a lookup has
// to fold case first and search from front to back.
constexpr std::string_view kGoogle = "google.com";
// Held with the leading dot: Safe Links hosts are always subdomains.
constexpr std::string_view kSafeLinks = ".safelinks.protection.outlook.com";

constexpr std::string_view kProofpointShort = "urldefense.com";
// Not a subdomain of kProofpointShort, so a suffix test on the short name does not cover it.
constexpr std::string_view kProofpointLong = "urldefense.proofpoint.com";
constexpr std::string_view kBarracuda = "cudasvc.com";
constexpr std::string_view kSymantec = "clicktime.symantec.com";
constexpr std::string_view kTrendMicroCom = "trendmicro.com";
constexpr std::string_view kTrendMicroEu = "trendmicro.eu";
constexpr std::string_view kMimecastProtect = "mimecastprotect.com";
constexpr std::string_view kMimecast = "mimecast.com";

// Built from the constants above, so each host is spelled once. kSafeLinks is not here: its
// leading dot suits a suffix test, not a comparison for equality.
constexpr std::array<std::string_view, 7> kWrapperHosts = {
    kMimecastProtect, kMimecast, kProofpointShort, kProofpointLong,
    kBarracuda,       kSymantec, kTrendMicroCom};

// A name at the end of a line also covers the unlabelled lines just above it.
constexpr std::array<std::string_view, 19> kClickTracking = {
    "exclaimer.net",    // Exclaimer
    "awstrack.me",      // Amazon SES
    "mandrillapp.com",  // Mandrill
    "sendgrid.net",     // SendGrid
    "list-manage.com",
    "mailchi.mp",
    "eepurl.com",         // Mailchimp
    "hubspotlinks.com",   // HubSpot
    "mjt.lu",             // Mailjet
    "rs6.net",            // Constant Contact
    "exacttarget.com",    // Salesforce Marketing Cloud
    "sparkpostmail.com",  // SparkPost
    "createsend.com",
    "createsend1.com",
    "cmail19.com",  // Campaign Monitor
    "klaviyo.com",
    "klclick.com",         // Klaviyo
    "customeriomail.com",  // Customer.io
    "c.gle",               // Google click tracking
};

// No suffix test could tie goo.gl to google.com, so the domains of one brand are listed one by
// one.
constexpr std::array<std::string_view, 7> kGoogleFamily = {
    "goo.gl", "g.co", "g.page", "youtu.be", "gmail.com", "google.com", "youtube.com"};
constexpr std::array<std::string_view, 9> kMicrosoftFamily = {
    "microsoft.com",    "office.com",     "office365.com",
    "microsoft365.com", "sharepoint.com", "outlook.com",
    "hotmail.com",      "live.com",       "aka.ms"};
constexpr std::array<std::string_view, 8> kAmazonFamily = {
    "amzn.to",   "a.co",      "amazon.com", "amazon.co.uk",
    "amazon.es", "amazon.de", "amazon.fr",  "amazon.it"};
constexpr std::array<std::string_view, 3> kAppleFamily = {"apple.com", "apple.co", "icloud.com"};

// Entries have no leading dot. Some, such as zip and mov, are top-level domains as well, so a name
// like "report.zip" can be read as a file or as a host.
constexpr std::array<std::string_view, 45> kFileExtensions = {
    "png",  "jpg",  "jpeg", "gif",  "bmp", "webp", "svg", "heic", "tif", "tiff", "ico", "pdf",
    "doc",  "docx", "xls",  "xlsx", "ppt", "pptx", "odt", "ods",  "txt", "csv",  "rtf", "zip",
    "rar",  "gz",   "tgz",  "mp3",  "mp4", "mov",  "avi", "wav",  "ics", "eml",  "msg", "htm",
    "html", "php",  "aspx", "json", "xml", "exe",  "dmg", "pkg",  "apk"};

}  // namespace orvel::html::links::tables
