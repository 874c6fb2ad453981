// The online sources module (webpages, streams, social posts); filled in by the online sources work.
window.velkorOnline = {};
