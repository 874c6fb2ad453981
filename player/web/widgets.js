// The widgets module (clocks, weather, tickers, QR codes, html snippets); filled in by the widgets work.
window.velkorWidgets = {};
