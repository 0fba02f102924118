# The SoundCloud service's extractor plug-in for yt-dlp (2025.x or later).
#
# yt-dlp finds this file as "vel/yt_dlp_plugins/extractor/vel_soundcloud.py" under the directory the
# service names with --plugin-dirs. It answers one kind of URL,
#
#     velsoundcloud:<kind>?query=...&resource=...&offset=...&limit=...
#
# with the kinds "search", "search_playlists", "resolve", "playlist_tracks" (one page of catalog
# entries, printed by --dump-single-json as one object with "entries" and the "vel_*" paging keys) and
# "play" (one track with its HLS formats). A request the plug-in refuses, and a track it cannot play,
# end the run with "VEL:<word>" on standard error, which the service turns into its reason. HTTP and
# network failures keep yt-dlp's own texts ("HTTP Error 404: Not Found", "timed out"), which the
# service recognises as they are.
#
# SoundCloud is reached the way yt-dlp's own SoundCloud extractor reaches it, by reusing that
# extractor's base class rather than copying it. The yt-dlp internals relied on (checked against
# 2025.04.30; test_vel_soundcloud.py fails when one of them goes away):
#   yt_dlp.extractor.soundcloud.SoundcloudBaseIE
#     _API_V2_BASE, _HEADERS, _IMAGE_REPL_RE
#     _initialize_pre_login()   the client id from yt-dlp's cache ("soundcloud"/"client_id")
#     _store_client_id(), _update_client_id()   find the client id again in the site's scripts
#     _extract_info_dict(info)  formats from a track's media transcodings: asks the stream endpoint
#                               for each stream URL, ids "hls_aac_*"/"hls_mp3_*", previews marked
#                               "_preview" with preference -10, honours
#                               --extractor-args "soundcloud:formats=..."
#   InfoExtractor._download_json, _request_webpage, playlist_result, url_result
#   yt_dlp.utils.ExtractorError, GeoRestrictedError; yt_dlp.networking.HEADRequest and
#   yt_dlp.networking.exceptions.HTTPError (its .status)
#
# yt-dlp is started once for every catalog page and every track, so this module imports only what
# yt-dlp has loaded already by the time it loads plug-ins.

import re
import urllib.parse

from yt_dlp.extractor.soundcloud import SoundcloudBaseIE
from yt_dlp.networking import HEADRequest
from yt_dlp.networking.exceptions import HTTPError
from yt_dlp.utils import ExtractorError, GeoRestrictedError

KINDS = ('search', 'search_playlists', 'resolve', 'playlist_tracks', 'play')
CATALOG_KINDS = KINDS[:4]

MAX_QUERY_BYTES = 500
MAX_OFFSET = 2 ** 31 - 1
MAX_LIMIT = 100
DEFAULT_LIMIT = 20
# The API fills at most this many tracks per "tracks?ids=" request.
IDS_PER_REQUEST = 50

# Page links the plug-in resolves. The short-link host only redirects to one of the others.
LINK_HOSTS = ('soundcloud.com', 'www.soundcloud.com', 'm.soundcloud.com')
SHORT_LINK_HOST = 'on.soundcloud.com'

# Artwork comes in named sizes ("-large.jpg" is 100x100); the host shows it much larger.
COVER_SIZE = 't500x500'

_NUMBER_RE = re.compile(r'[0-9]{1,32}')
_DECIMAL_RE = re.compile(r'[0-9]{1,10}')


def vel_error(word):
    """The failure the service reads from standard error: "VEL:" and the reason word."""
    return ExtractorError('VEL:' + word, expected=True)


def unexpected_answer():
    return ExtractorError('Unexpected answer from the SoundCloud API', expected=True)


class Request:
    """One "velsoundcloud:" URL taken apart and checked."""

    def __init__(self, kind, query, resource, offset, limit):
        self.kind = kind
        self.query = query
        self.resource = resource
        self.offset = offset
        self.limit = limit


def _decimal(text, default, low, high):
    if text is None:
        return default
    if not _DECIMAL_RE.fullmatch(text):
        return None
    value = int(text)
    return value if low <= value <= high else None


def parse_request(url):
    """The Request of a "velsoundcloud:" URL, or the ExtractorError that refuses it."""
    if not url.startswith('velsoundcloud:'):
        raise vel_error('command_invalid')
    kind, _, form = url[len('velsoundcloud:'):].partition('?')
    if kind not in KINDS:
        raise vel_error('command_invalid')
    fields = {}
    for name, value in urllib.parse.parse_qsl(form, keep_blank_values=True, errors='replace'):
        fields.setdefault(name, value)
    offset = _decimal(fields.get('offset'), 0, 0, MAX_OFFSET)
    limit = _decimal(fields.get('limit'), DEFAULT_LIMIT, 1, MAX_LIMIT)
    if offset is None or limit is None:
        raise vel_error('page_invalid')
    query = fields.get('query', '')
    resource = fields.get('resource', '')
    if kind == 'resolve':
        if len(query.encode()) > MAX_QUERY_BYTES or not page_link(query):
            raise vel_error('link_invalid')
    elif len(query.encode()) > MAX_QUERY_BYTES:
        raise vel_error('query_invalid')
    if kind in ('search', 'search_playlists') and not query.strip():
        raise vel_error('query_invalid')
    if kind in ('play', 'playlist_tracks') and not _NUMBER_RE.fullmatch(resource):
        raise vel_error('track_invalid')
    return Request(kind, query, resource, offset, limit)


def page_link(text, hosts=LINK_HOSTS + (SHORT_LINK_HOST,)):
    """The parsed URL when `text` is an HTTPS link to one of `hosts` on the default port without
    user information, else None."""
    try:
        link = urllib.parse.urlsplit(text)
        port = link.port
    except ValueError:
        return None
    if link.scheme.lower() != 'https' or link.username is not None or link.password is not None:
        return None
    if (link.hostname or '') not in hosts or port not in (None, 443):
        return None
    return link


# ---------------------------------------------------------------------------------------------------
# API objects to entries. Every entry is a flat "url" result, so --flat-playlist prints it as it is.


def _text(value):
    return value if isinstance(value, str) else None


def _number_id(obj):
    value = obj.get('id')
    if isinstance(value, bool) or not isinstance(value, (int, str)):
        return None
    text = str(value)
    return text if _NUMBER_RE.fullmatch(text) else None


def _seconds(ms):
    if isinstance(ms, bool) or not isinstance(ms, (int, float)) or not ms >= 0 or ms == float('inf'):
        return None
    return ms / 1000


def _https(value):
    return value if isinstance(value, str) and value.startswith('https://') else None


def cover_url(obj):
    """The artwork in the size the host shows, else the uploader's picture, else None."""
    user = obj.get('user') if isinstance(obj.get('user'), dict) else {}
    url = _https(obj.get('artwork_url')) or _https(user.get('avatar_url'))
    if url is None:
        return None
    return re.sub(SoundcloudBaseIE._IMAGE_REPL_RE + '$', '-%s.jpg' % COVER_SIZE, url)


def entry_of(obj, api_path):
    """The entry of one track or playlist object (`api_path` "tracks" or "playlists"), or None when it
    has no usable id."""
    if not isinstance(obj, dict):
        return None
    number = _number_id(obj)
    if number is None:
        return None
    user = obj.get('user') if isinstance(obj.get('user'), dict) else {}
    permalink = _https(obj.get('permalink_url'))
    entry = {
        '_type': 'url',
        'url': permalink or SoundcloudBaseIE._API_V2_BASE + api_path + '/' + number,
        'id': number,
        'vel_playlist': api_path == 'playlists',
        'title': _text(obj.get('title')),
        'uploader': _text(user.get('username')),
        'duration': _seconds(obj.get('duration')),
        'vel_cover': cover_url(obj),
        'vel_permalink': permalink,
    }
    if api_path == 'tracks':
        metadata = obj.get('publisher_metadata')
        artist = metadata.get('artist') if isinstance(metadata, dict) else None
        # Without a named artist the service shows the uploader.
        entry['artist'] = artist if isinstance(artist, str) and artist.strip() else None
    return {k: v for k, v in entry.items() if v is not None}


def track_entry(obj):
    return entry_of(obj, 'tracks')


def playlist_entry(obj):
    return entry_of(obj, 'playlists')


def entry_for_kind(obj):
    """The entry of an object of any kind the catalog lists, or None."""
    kind = obj.get('kind') if isinstance(obj, dict) else None
    if kind == 'track':
        return track_entry(obj)
    if kind == 'playlist':
        return playlist_entry(obj)
    return None


def is_stub(track):
    """Playlists carry their first tracks in full and the rest as stubs: id, kind, policy."""
    return not (isinstance(track, dict) and isinstance(track.get('title'), str) and track.get('permalink_url'))


def usable_transcodings(track):
    """The track's transcodings the service can play: HLS AAC and MP3, never an encrypted one."""
    media = track.get('media') if isinstance(track.get('media'), dict) else {}
    out = []
    for t in media.get('transcodings') or []:
        if not isinstance(t, dict) or not isinstance(t.get('url'), str) or not isinstance(t.get('preset'), str):
            continue
        fmt = t.get('format') if isinstance(t.get('format'), dict) else {}
        if fmt.get('protocol') != 'hls' or '/encrypted-hls' in t['url']:
            continue
        if t['preset'].partition('_')[0] not in ('aac', 'mp3'):
            continue
        out.append(t)
    return out


def is_preview_transcoding(t):
    return bool(t.get('snipped')) or '/preview/' in t['url']


def is_preview(fmt):
    return 'preview' in (fmt.get('format_id') or '') or fmt.get('preference') == -10


# ---------------------------------------------------------------------------------------------------


class VelSoundcloudIE(SoundcloudBaseIE):
    """SoundCloud catalog pages and track streams for the SoundCloud service"""
    IE_NAME = 'velsoundcloud'
    # Every "velsoundcloud:" URL is ours, so that a malformed one gets the plug-in's own refusal.
    # No "id" group: yt-dlp would put it in front of every error text, where its digits could read as
    # an HTTP status to the service.
    _VALID_URL = r'velsoundcloud:'

    def _real_extract(self, url):
        request = parse_request(url)
        try:
            if request.kind == 'play':
                return self._play(request)
            return self._catalog(request)
        except GeoRestrictedError:
            # yt-dlp says "geo restriction", which the service would not recognise.
            raise vel_error('track_restricted')

    # -- the API ------------------------------------------------------------------------------------

    def _api(self, path, query=None, expect=dict):
        """One api-v2 call. A refused client id (401 or 403) is found again in the site's scripts
        and the call made once more; a second refusal fails with the API's own status."""
        for attempt in (1, 2):
            try:
                data = self._download_json(
                    self._API_V2_BASE + path, None, note=False,
                    query={**(query or {}), 'client_id': self._CLIENT_ID}, headers=self._HEADERS)
            except ExtractorError as e:
                if attempt == 1 and isinstance(e.cause, HTTPError) and e.cause.status in (401, 403):
                    self._store_client_id(None)
                    self._update_client_id()
                    continue
                raise
            if not isinstance(data, expect):
                raise unexpected_answer()
            return data

    def _collection_page(self, path, request, query=None):
        """One page of a collection endpoint (search, a user's tracks): (objects, total, has_next)."""
        data = self._api(path, {**(query or {}), 'limit': request.limit, 'offset': request.offset,
                                'linked_partitioning': 1})
        objects = data.get('collection') if isinstance(data.get('collection'), list) else []
        total = data.get('total_results')
        total = total if isinstance(total, int) and not isinstance(total, bool) and total >= 0 else None
        has_next = bool(data.get('next_href')) and bool(objects)
        return objects[:request.limit], total, has_next

    # -- catalog pages ------------------------------------------------------------------------------

    def _catalog(self, request):
        if request.kind == 'search':
            objects, total, has_next = self._collection_page('search/tracks', request, {'q': request.query})
            entries = [track_entry(o) for o in objects]
        elif request.kind == 'search_playlists':
            objects, total, has_next = self._collection_page('search/playlists', request, {'q': request.query})
            entries = [playlist_entry(o) for o in objects]
        elif request.kind == 'resolve':
            entries, total, has_next = self._resolve(request)
        else:
            entries, total, has_next = self._playlist_tracks(request)
        extra = {'vel_kind': request.kind, 'vel_next_offset': request.offset + request.limit,
                 'vel_has_next': has_next}
        if total is not None:
            extra['vel_total'] = total
        return self.playlist_result([e for e in entries if e], request.kind, **extra)

    def _resolve(self, request):
        link = page_link(request.query)
        if link.hostname == SHORT_LINK_HOST:
            # Short links only redirect to the page link.
            response = self._request_webpage(HEADRequest(request.query), None, note=False)
            link = page_link(response.url, LINK_HOSTS)
            if link is None:
                raise vel_error('link_invalid')
        # The API knows pages by their canonical link: the web host, the path, nothing after it.
        page = urllib.parse.urlunsplit(('https', LINK_HOSTS[0], link.path.rstrip('/') or '/', '', ''))
        obj = self._api('resolve', {'url': page})
        kind = obj.get('kind')
        if kind == 'user':
            number = _number_id(obj)
            if number is None:
                raise unexpected_answer()
            objects, total, has_next = self._collection_page('users/%s/tracks' % number, request)
            return [track_entry(o) for o in objects], total, has_next
        entry = entry_for_kind(obj)
        if entry is None:
            raise vel_error('link_invalid')
        return ([entry] if request.offset == 0 else []), 1, False

    def _playlist_tracks(self, request):
        playlist = self._api('playlists/' + request.resource)
        if _number_id(playlist) != request.resource:
            raise vel_error('track_invalid')
        tracks = playlist.get('tracks') if isinstance(playlist.get('tracks'), list) else []
        window = tracks[request.offset:request.offset + request.limit]
        stubs = list(dict.fromkeys(
            n for n in (_number_id(t) for t in window if isinstance(t, dict) and is_stub(t)) if n))
        full = {}
        for i in range(0, len(stubs), IDS_PER_REQUEST):
            batch = stubs[i:i + IDS_PER_REQUEST]
            for track in self._api('tracks', {'ids': ','.join(batch)}, expect=list):
                number = _number_id(track) if isinstance(track, dict) else None
                if number in batch and not is_stub(track):
                    full[number] = track
        entries = []
        for track in window:
            if is_stub(track):
                # A track the API no longer gives out (deleted, made private) is left out.
                track = full.get(_number_id(track)) if isinstance(track, dict) else None
            entries.append(track_entry(track))
        return entries, len(tracks), request.offset + request.limit < len(tracks)

    # -- one track ----------------------------------------------------------------------------------

    def _play(self, request):
        track = self._api('tracks/' + request.resource)
        if _number_id(track) != request.resource:
            raise vel_error('track_invalid')
        if track.get('policy') == 'BLOCK':
            raise vel_error('track_restricted')
        transcodings = usable_transcodings(track)
        if all(is_preview_transcoding(t) for t in transcodings):
            # Nothing but a preview (or nothing the service can play) is offered here.
            raise vel_error('track_restricted')
        # Only the HLS streams the service decodes; the original-file download is never asked for.
        info = dict(track, downloadable=False, media={'transcodings': transcodings})
        result = self._extract_info_dict(info)
        formats = [f for f in result.get('formats') or [] if 'aes' not in (f.get('format_id') or '')]
        if all(is_preview(f) for f in formats):
            # The stream endpoint gave out previews only, or refused every stream.
            raise vel_error('track_restricted')
        result.update(id=request.resource, formats=formats)
        result.pop('thumbnails', None)  # the service never reads them
        return result
