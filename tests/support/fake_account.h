#pragma once
// The signed-in account as the fake photo service serves it: the
// photostream (flickr.people.getPhotos for "me"), the album list
// (flickr.photosets.getList, paged), each album's photos
// (flickr.photosets.getPhotos, paged), the favourites
// (flickr.favorites.getList), the account's count (flickr.people.getInfo),
// one photo (flickr.photos.getInfo: error 1 for an id it does not hold)
// and the photos changed since a date
// (flickr.photos.recentlyUpdated, signed only), with their images.
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fake_service.h"

namespace quillaby::test {

struct FakeAlbum {
  std::string id, title, description;
  std::vector<std::string> photo_ids;  // in album order; photos of the photostream
};

// A collection of the account: its albums (by id, of FakeAccount::albums
// or not) or its sub-collections, as the service's collections hold one
// kind or the other.
struct FakeCollection {
  std::string id, title, description;
  std::vector<std::string> album_ids;
  std::vector<FakeCollection> collections;
};

// By default the account is the one sign_in_to_fake() signs in as.
struct FakeAccount {
  std::string nsid = FakeOAuth::nsid;
  std::string username = FakeOAuth::username;
  // The access token a signed request carries as oauth_token (the fake
  // verifies the signature before a method sees it).
  std::string token = FakeOAuth::access_token;
  // Photos made by fake_photo, each with "dateupload" (Unix seconds, as
  // text) and "ispublic" (1, or 0 for a private photo); a "lastupdate" (as
  // text) when changed after its upload; a "safety_level" (0 to 2) when not
  // safe: every list then shows it only to a request whose safe_search
  // (1 to 3, 1 when absent) reaches its level, as the service does. recentlyUpdated lists those
  // whose last update, or else upload, is at or after its min_date.
  std::vector<nlohmann::json> photos;
  std::vector<FakeAlbum> albums;
  // flickr.collections.getTree's tree (signed requests only, when
  // signed_only is set).
  std::vector<FakeCollection> collections;
  std::vector<nlohmann::json> favorites;  // as photos, someone else's
  // Set: private photos, the albums and the favourites go only to requests
  // whose oauth_token is `token`; others see public photos and no albums.
  bool signed_only = false;
  // The most albums one page of the list holds, whatever per_page asks.
  long long albums_per_page = 500;
  // Every photo's and favourite's standard image is served with this many
  // bytes (more than the garbage limit), and each video's file as well.
  std::size_t image_bytes = 5000;
  // flickr.people.getInfo's photos.count, when it is not the photos' number.
  std::optional<long long> photo_count;
  // Photos the photostream's listing and the account's count leave out
  // though the account holds them (a glitch of the service's index):
  // photos.getInfo still finds them.
  std::set<std::string> unlisted;
};

// Installs the account's methods and files on `service` (after reset()).
// Only one account is served at a time.
void serve_account(FakeService& service, const FakeAccount& account);

// The address path of a fake_photo's standard image.
std::string standard_image_target(const nlohmann::json& photo);

}  // namespace quillaby::test
