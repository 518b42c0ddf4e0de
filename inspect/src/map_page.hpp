/*
 * The SRAM map page is assembled from four constants in order: head, style, body, then the drawing
 * script. They contain no closing head tag, no body tag and no script element around
 * MAP_PAGE_SCRIPT, so whoever concatenates them must add those, plus an element with id
 * "ovu-map-data" holding the JSON, before the script runs. The script reads that JSON once and
 * keeps all state in its own closure. The hidden status element shared by the body and script is
 * the page's machine-readable output: data-state, data-errors, data-tile, data-marks, data-rects
 * and data-peak.
 */
#pragma once
// The fixed parts of the SRAM map page: markup, style and the script that draws the embedded
// data. Plain HTML, CSS and JavaScript with no network access: the page works as a single file.
#include <string_view>

namespace ovu::inspect::detail {

// Opens html and head and leaves head open, so a title and MAP_PAGE_STYLE can follow. The utf-8
// charset sits first so that the non-ASCII text later in the page, such as the ellipsis in fold
// labels, is decoded correctly.
inline constexpr std::string_view MAP_PAGE_HEAD = R"ovu(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
)ovu";

// Ends at the style tag and leaves head open. The three kind- classes set both fill, for SVG
// rectangles, and background, for legend swatches. Their suffixes must match the kind strings in
// the embedded allocations, because the script builds the class as 'kind-' plus that string.
// #ovu-status is hidden because only its data attributes matter. #ovu-errors hides itself while it
// has no list items.
inline constexpr std::string_view MAP_PAGE_STYLE = R"ovu(<style>
body { font: 13px/1.4 system-ui, sans-serif; margin: 16px; color: #1d2330; background: #fbfbfd; }
h1 { font-size: 18px; margin: 0 0 4px; }
h2 { font-size: 15px; margin: 18px 0 6px; }
#summary, .hint { color: #555; }
#ovu-status { display: none; }
#ovu-errors { color: #b00020; font-weight: bold; }
#ovu-errors:empty { display: none; }
#card-canvas { border: 1px solid #ccd; background: #fff; cursor: pointer; image-rendering: pixelated; }
.controls { display: flex; flex-wrap: wrap; gap: 10px; align-items: center; margin: 6px 0; }
.controls input[type=number] { width: 6em; }
#tile-scroll { overflow: auto; max-height: 78vh; border: 1px solid #ccd; background: #fff; }
#info, #card-info { font-family: ui-monospace, monospace; white-space: pre; min-height: 3.2em; margin: 6px 0; }
.legend span { display: inline-block; margin-right: 14px; }
.swatch { display: inline-block; width: 12px; height: 12px; vertical-align: -2px; margin-right: 4px; border: 1px solid #0003; }
svg text { font: 11px system-ui, sans-serif; fill: #333; }
svg .band-label { font-size: 11px; fill: #556; }
svg .alloc { stroke: #1d2330; stroke-width: 0.5; stroke-opacity: 0.6; }
svg .alloc:hover, svg .alloc.picked { stroke: #000; stroke-width: 2; stroke-opacity: 1; }
svg .alloc.empty { stroke-dasharray: 2 2; }
svg .mark-label { font-size: 11px; fill: #334; }
#heat-legend { display: flex; align-items: center; gap: 8px; margin: 4px 0; }
#heat-bar { width: 320px; height: 12px; border: 1px solid #0003; }
#heat-ticks { position: relative; width: 320px; height: 14px; font-size: 11px; color: #555; }
#heat-ticks span { position: absolute; transform: translateX(-50%); white-space: nowrap; }
.kind-home { fill: #4e79a7; background: #4e79a7; }
.kind-staging { fill: #f28e2b; background: #f28e2b; }
.kind-resident { fill: #59a14f; background: #59a14f; }
</style>
)ovu";

// The error listener comes before every other script so that a failure anywhere in the drawing
// script is both listed on the page and counted in data-errors. The script looks up each id here
// with getElementById, so renaming an id means changing both constants. The canvas size and the
// 10×10 SVG are placeholders: the script resets them from card_columns and card_rows (13-pixel
// cells plus one) and from the phase and zoom layout.
inline constexpr std::string_view MAP_PAGE_BODY = R"ovu(<output id="ovu-status" data-state="loading" data-errors="0"></output>
<ol id="ovu-errors"></ol>
<script>
// Set up before anything else: every script error is listed on the page and counted on the
// status element, where a person or an automated check can read it.
window.addEventListener('error', function (event) {
  var status = document.getElementById('ovu-status');
  status.dataset.errors = String(Number(status.dataset.errors) + 1);
  var item = document.createElement('li');
  item.textContent = 'script error: ' + event.message;
  document.getElementById('ovu-errors').appendChild(item);
});
</script>
<div id="summary"></div>
<h2>Card overview: peak live bytes per tile</h2>
<p class="hint">One cell per tile at its place on the card (rows of 64), coloured by its peak live bytes (the most
bytes live at once on the tile, bytes shared by aliases counted once) against the whole tile SRAM; grey cells are
tiles the schedule does not use. Click a cell to show that tile.</p>
<canvas id="card-canvas" width="833" height="300"></canvas>
<div id="heat-legend"><span>peak live bytes</span><div><div id="heat-bar"></div><div id="heat-ticks"></div></div></div>
<div id="card-info"></div>
<h2>Tile SRAM over the phases</h2>
<div class="controls">
  <label>tile <input id="tile-input" type="number" min="0" value="0"></label>
  <button id="tile-previous" type="button" title="previous tile (left arrow)">&larr;</button>
  <button id="tile-next" type="button" title="next tile (right arrow)">&rarr;</button>
  <button id="tile-fullest" type="button">fullest tile</button>
  <label>addresses <select id="range-select">
    <option value="folded">used by this tile, empty stretches folded</option>
    <option value="used">used by this tile</option>
    <option value="sram">whole SRAM map</option>
  </select></label>
  <label>zoom <select id="zoom-select">
    <option>1</option><option>2</option><option>4</option><option>8</option><option>16</option><option>32</option>
  </select></label>
</div>
<div class="legend">
  <span><i class="swatch kind-home"></i>home</span>
  <span><i class="swatch kind-staging"></i>exchange staging</span>
  <span><i class="swatch kind-resident"></i>resident (live past the end)</span>
  <span class="hint">address grows downwards; phases run left to right; shaded columns are exchange phases</span>
</div>
<div id="tile-summary"></div>
<div id="tile-scroll"><svg id="tile-svg" xmlns="http://www.w3.org/2000/svg" width="10" height="10"></svg></div>
<div id="info">Hover over an allocation for its tensor, address, size and lifetime.</div>
)ovu";

// Runs as a strict IIFE and must be wrapped in a script element. Allocations are positional arrays
// read through the A_ indices; a null A_UNTIL means resident. liveAt takes the last change whose
// phase is at most p. Heat colours a tile by its peak against sram_bytes rather than against the
// fullest tile: a peak of half the SRAM gives hsl(27.5, 90%, 66.0%). Folding merges spans less
// than a twentieth of the whole range apart. For example, [0x50000,0x50400) and [0x60000,0x60400)
// span 0x10400, so the fold threshold is about 0x1033; their gap of 0xFC00 exceeds it, leaving two
// pieces.
inline constexpr std::string_view MAP_PAGE_SCRIPT = R"ovu((function () {
  'use strict';
  var data = JSON.parse(document.getElementById('ovu-map-data').textContent);
  var SVG_NS = 'http://www.w3.org/2000/svg';
  var status = document.getElementById('ovu-status');
  var phases = data.phases;
  var phaseCount = phases.length;
  var tiles = data.tiles;
  var allocations = data.allocations;
  var A_TENSOR = 0, A_TILE = 1, A_ADDRESS = 2, A_SIZE = 3, A_FROM = 4, A_UNTIL = 5, A_KIND = 6, A_STAGING = 7;

  // Allocation indices by tile, built once; a tile's drawing is made only when it is shown.
  var byTile = [];
  for (var t = 0; t < data.tile_count; t++) byTile.push([]);
  for (var i = 0; i < allocations.length; i++) byTile[allocations[i][A_TILE]].push(i);

  function hex(n) { return '0x' + n.toString(16); }
  function size(n) {
    if (n >= 1024 * 1024) return n + ' bytes (' + (n / 1048576).toFixed(2) + ' MiB)';
    if (n >= 1024) return n + ' bytes (' + (n / 1024).toFixed(1) + ' KiB)';
    return n + ' bytes';
  }
  function tensorName(id) {
    var name = data.tensor_names[String(id)];
    return name === undefined ? 'tensor ' + id : name + ' (tensor ' + id + ')';
  }
  function phaseName(p) {
    var phase = phases[p];
    if (phase.kind === 'exchange') return 'phase ' + p + ': exchange, ' + phase.transfers + ' transfers';
    var label = phase.name !== undefined ? phase.name : (phase.kernel !== undefined ? phase.kernel : 'op ' + phase.op);
    if (phase.name !== undefined && phase.kernel !== undefined) label += ' (' + phase.kernel + ')';
    return 'phase ' + p + ': compute ' + label;
  }
  function liveAt(tile, p) {
    var changes = tiles[tile].live, bytes = 0;
    for (var k = 0; k < changes.length && changes[k][0] <= p; k++) bytes = changes[k][1];
    return bytes;
  }
  function describe(index) {
    var a = allocations[index];
    var until = a[A_UNTIL] === null ? 'resident' : String(a[A_UNTIL]);
    var kind = a[A_KIND] === 'staging' ? 'exchange staging for phase ' + a[A_STAGING] : a[A_KIND];
    return tensorName(a[A_TENSOR]) + '\n' +
      'address ' + hex(a[A_ADDRESS]) + ' .. ' + hex(a[A_ADDRESS] + a[A_SIZE]) + ', size ' + size(a[A_SIZE]) + '\n' +
      'live in phases [' + a[A_FROM] + ', ' + until + '), ' + kind + ', allocation #' + index;
  }

  // ---- card overview: a heat map of peak live bytes, drawn once on a canvas ----
  var canvas = document.getElementById('card-canvas');
  var context = canvas.getContext('2d');
  var CELL = 13;
  var columns = data.card_columns, rows = data.card_rows;
  canvas.width = columns * CELL + 1;
  canvas.height = rows * CELL + 1;
  var tileAtCell = new Int32Array(columns * rows).fill(-1);
  var maxPeak = 1, fullest = 0;
  tiles.forEach(function (tile, index) {
    tileAtCell[tile.physical] = index;
    if (tile.peak > maxPeak) { maxPeak = tile.peak; fullest = index; }
  });
  // Colour by bytes against the whole tile SRAM, not against the fullest tile: a card at 6 % of its
  // SRAM looks nearly empty, a full one dark red.
  function heat(fraction) {
    fraction = Math.max(0, Math.min(1, fraction));
    var hue = 55 - 55 * fraction, light = 94 - 56 * fraction;
    return 'hsl(' + hue.toFixed(1) + ', 90%, ' + light.toFixed(1) + '%)';
  }
  function fractionOfSram(bytes) { return bytes / data.sram_bytes; }
  (function legend() {
    var stops = [];
    for (var k = 0; k <= 10; k++) stops.push(heat(k / 10) + ' ' + (k * 10) + '%');
    document.getElementById('heat-bar').style.background = 'linear-gradient(to right, ' + stops.join(', ') + ')';
    var ticks = document.getElementById('heat-ticks');
    [0, 0.25, 0.5, 0.75, 1].forEach(function (f) {
      var tick = document.createElement('span');
      tick.style.left = (f * 100) + '%';
      tick.textContent = f === 1 ? hex(data.sram_bytes) + ' (tile SRAM)' : (f === 0 ? '0' : (f * 100) + ' %');
      ticks.appendChild(tick);
    });
  })();
  var current = -1;
  function drawCard() {
    context.fillStyle = '#fff';
    context.fillRect(0, 0, canvas.width, canvas.height);
    for (var cell = 0; cell < columns * rows; cell++) {
      var tile = tileAtCell[cell];
      context.fillStyle = tile < 0 ? '#d9d9de' : heat(fractionOfSram(tiles[tile].peak));
      context.fillRect((cell % columns) * CELL + 1, Math.floor(cell / columns) * CELL + 1, CELL - 1, CELL - 1);
    }
    if (current >= 0) {
      var physical = tiles[current].physical;
      context.strokeStyle = '#000';
      context.lineWidth = 2;
      context.strokeRect((physical % columns) * CELL + 0.5, Math.floor(physical / columns) * CELL + 0.5, CELL, CELL);
    }
  }
  function cellAt(event) {
    var box = canvas.getBoundingClientRect();
    var x = Math.floor((event.clientX - box.left) * canvas.width / box.width / CELL);
    var y = Math.floor((event.clientY - box.top) * canvas.height / box.height / CELL);
    if (x < 0 || y < 0 || x >= columns || y >= rows) return -1;
    return y * columns + x;
  }
  var cardInfo = document.getElementById('card-info');
  canvas.addEventListener('mousemove', function (event) {
    var cell = cellAt(event);
    if (cell < 0) return;
    var tile = tileAtCell[cell];
    var where = 'card row ' + Math.floor(cell / columns) + ', column ' + (cell % columns);
    if (tile < 0) { cardInfo.textContent = where + ': not used by this schedule'; return; }
    var producer = tiles[tile].producer_peak;
    cardInfo.textContent = 'tile ' + tile + ' (' + where + '): peak live ' + size(tiles[tile].peak) + ', ' +
      (100 * fractionOfSram(tiles[tile].peak)).toFixed(1) + ' % of tile SRAM, ' + byTile[tile].length + ' allocations' +
      (producer === null ? '' : '\nhighest byte the producer uses above its memory base (peak_sram): ' + hex(producer));
  });
  canvas.addEventListener('click', function (event) {
    var cell = cellAt(event);
    if (cell >= 0 && tileAtCell[cell] >= 0) select(tileAtCell[cell]);
  });

  // ---- one tile: address against phase, every allocation a rectangle ----
  var svg = document.getElementById('tile-svg');
  var info = document.getElementById('info');
  var input = document.getElementById('tile-input');
  var rangeSelect = document.getElementById('range-select');
  var zoomSelect = document.getElementById('zoom-select');
  input.max = String(Math.max(0, data.tile_count - 1));

  function element(name, attributes, parent) {
    var node = document.createElementNS(SVG_NS, name);
    for (var key in attributes) node.setAttribute(key, attributes[key]);
    if (parent) parent.appendChild(node);
    return node;
  }
  function titled(node, text) { element('title', {}, node).textContent = text; return node; }

  // The address axis as pieces [lo, hi) drawn at [top, bottom). With 'folded', stretches that
  // hold nothing of this tile and are longer than a twentieth of the used span shrink to a thin
  // marked strip, so a staging buffer far from the data does not squash everything else.
  var GAP = 22;
  function addressAxis(indices, top, height) {
    var mode = rangeSelect.value;
    var spans = indices.map(function (index) {
      var a = allocations[index];
      return [a[A_ADDRESS], a[A_ADDRESS] + Math.max(1, a[A_SIZE])];
    });
    // The landmarks are on every tile's axis, as points the folding keeps.
    data.marks.forEach(function (mark) { spans.push([mark.base, mark.base]); spans.push([mark.limit, mark.limit]); });
    if (mode === 'sram' || spans.length === 0) {
      data.bands.forEach(function (band) { spans.push([band.base, band.limit]); });
    }
    if (spans.length === 0) spans.push([0, 1]);
    spans.sort(function (x, y) { return x[0] - y[0]; });
    var lo = spans[0][0], hi = spans[0][1];
    spans.forEach(function (span) { hi = Math.max(hi, span[1]); });
    var pieces = [];
    if (mode === 'folded') {
      var fold = (hi - lo) / 20;
      spans.forEach(function (span) {
        var last = pieces[pieces.length - 1];
        if (last && span[0] - last[1] <= fold) last[1] = Math.max(last[1], span[1]);
        else pieces.push([span[0], span[1]]);
      });
    } else {
      pieces.push([lo, hi]);
    }
    var bytes = 0;
    pieces.forEach(function (piece) { bytes += piece[1] - piece[0]; });
    var scale = Math.max(0, height - GAP * (pieces.length - 1)) / bytes;
    var y = top;
    var laid = pieces.map(function (piece, k) {
      if (k > 0) y += GAP;
      var entry = {lo: piece[0], hi: piece[1], top: y, bottom: y + (piece[1] - piece[0]) * scale};
      y = entry.bottom;
      return entry;
    });
    function at(address) {
      for (var k = 0; k < laid.length; k++) {
        var piece = laid[k];
        if (address <= piece.hi) {
          if (address >= piece.lo) return piece.top + (address - piece.lo) * scale;
          return piece.top - GAP / 2;  // inside a folded stretch
        }
      }
      return laid[laid.length - 1].bottom;
    }
    return {pieces: laid, scale: scale, y: at, bottom: y};
  }

  function render() {
    var indices = byTile[current];
    while (svg.firstChild) svg.removeChild(svg.firstChild);
    var LEFT = 92, TOP = 34, RIGHT = 230, BOTTOM = 12;
    var available = Math.max(400, document.getElementById('tile-scroll').clientWidth - LEFT - RIGHT - 4);
    var column = Math.max(12, Math.min(90, available / Math.max(1, phaseCount)));
    var width = column * Math.max(1, phaseCount), height = 560 * Number(zoomSelect.value);
    svg.setAttribute('width', String(LEFT + width + RIGHT));
    svg.setAttribute('height', String(TOP + height + BOTTOM));
    var axis = addressAxis(indices, TOP, height);
    var scale = axis.scale, y = axis.y;

    // Named regions as bands behind everything.
    var bandColours = ['#e8eefc', '#f4f4f6', '#fbf1e3', '#eef6ec', '#f6ecf6'];
    axis.pieces.forEach(function (piece) {
      data.bands.forEach(function (band, b) {
        var top = Math.max(band.base, piece.lo), bottom = Math.min(band.limit, piece.hi);
        if (bottom <= top) return;
        titled(element('rect', {class: 'band', x: LEFT, y: y(top), width: width, height: Math.max(1, (bottom - top) * scale),
                                fill: bandColours[b % bandColours.length]}, svg),
               band.name + ' [' + hex(band.base) + ', ' + hex(band.limit) + ')');
        if ((bottom - top) * scale >= 14) {
          element('text', {class: 'band-label', x: LEFT + width - 4, y: y(top) + 12, 'text-anchor': 'end'}, svg)
              .textContent = band.name;
        }
      });
    });
    // Folded stretches: a hatched strip saying how much was left out.
    axis.pieces.forEach(function (piece, k) {
      if (k === 0) return;
      var previous = axis.pieces[k - 1];
      element('rect', {class: 'fold', x: LEFT, y: previous.bottom + 3, width: width, height: GAP - 6, fill: '#eee'}, svg);
      element('text', {class: 'band-label', x: LEFT + 6, y: previous.bottom + GAP / 2 + 4}, svg).textContent =
          '\u2026 ' + size(piece.lo - previous.hi) + ' not used by this tile (' + hex(previous.hi) + ' .. ' + hex(piece.lo) + ') \u2026';
    });
    // Phase columns: exchange phases shaded, a header with the phase number.
    var every = Math.ceil(22 / column);
    for (var p = 0; p < phaseCount; p++) {
      if (phases[p].kind === 'exchange') {
        element('rect', {x: LEFT + p * column, y: TOP, width: column, height: height, fill: '#4e79a7', 'fill-opacity': 0.08}, svg);
      }
      element('line', {x1: LEFT + p * column, x2: LEFT + p * column, y1: TOP, y2: TOP + height, stroke: '#0001'}, svg);
      var header = titled(element('rect', {x: LEFT + p * column, y: 4, width: column, height: TOP - 8, fill: '#fff0'}, svg),
                          phaseName(p) + '\nlive on this tile: ' + size(liveAt(current, p)));
      header.style.cursor = 'help';
      if (p % every === 0) {
        var text = element('text', {x: LEFT + (p + 0.5) * column, y: TOP - 10, 'text-anchor': 'middle'}, svg);
        text.textContent = String(p);
      }
    }
    // Address ticks: each piece's ends, and evenly spaced marks inside tall pieces; a label that
    // would touch the one above it is left out (its tick stays).
    var lastTickLabel = -Infinity;
    axis.pieces.forEach(function (piece) {
      var marks = Math.max(1, Math.floor((piece.bottom - piece.top) / 70));
      for (var tick = 0; tick <= marks; tick++) {
        var address = Math.round(piece.lo + (piece.hi - piece.lo) * tick / marks);
        if (tick > 0 && tick < marks && (piece.bottom - piece.top) < 40) continue;
        var at = y(address);
        var labelAt = at + (tick === marks ? 0 : 8);
        if (labelAt - lastTickLabel >= 12) {
          element('text', {class: 'tick-label', x: LEFT - 6, y: labelAt, 'text-anchor': 'end'}, svg).textContent = hex(address);
          lastTickLabel = labelAt;
        }
        element('line', {x1: LEFT - 3, x2: LEFT, y1: at, y2: at, stroke: '#333'}, svg);
      }
    });
    // Landmarks on the right: a bracket for each range, a red line across the plot for the end of
    // SRAM; their labels move down as far as needed not to overlap.
    var labels = [];
    var markX = LEFT + width + 8;
    data.marks.forEach(function (mark) {
      var top = y(mark.base), bottom = y(mark.limit);
      if (mark.limit > mark.base) {
        titled(element('path', {class: 'mark', d: 'M' + (markX + 6) + ' ' + top + ' H' + markX + ' V' + bottom + ' H' + (markX + 6),
                                fill: 'none', stroke: '#556', 'stroke-width': 1.5}, svg),
               mark.name + ' [' + hex(mark.base) + ', ' + hex(mark.limit) + ')');
        labels.push({y: (top + bottom) / 2 + 4, text: mark.name + ' ' + hex(mark.base) + '..' + hex(mark.limit)});
      } else {
        titled(element('line', {class: 'mark', x1: LEFT, x2: markX + 6, y1: top, y2: top, stroke: '#b00020',
                                'stroke-width': 1.5, 'stroke-dasharray': '6 3'}, svg), mark.name + ' ' + hex(mark.base));
        labels.push({y: top + 4, text: mark.name + ' ' + hex(mark.base)});
      }
    });
    labels.sort(function (a, b) { return a.y - b.y; });
    var lastMarkLabel = -Infinity;
    labels.forEach(function (label) {
      var at = Math.max(label.y, lastMarkLabel + 13);
      element('text', {class: 'mark-label', x: markX + 10, y: at}, svg).textContent = label.text;
      lastMarkLabel = at;
    });
    if (lastMarkLabel + BOTTOM > TOP + height + BOTTOM) svg.setAttribute('height', String(lastMarkLabel + BOTTOM));
    // The allocations. A region live in no phase (empty lifetime, or starting after the last
    // phase) still gets a thin dashed rectangle, so every allocation can be found.
    var drawn = 0;
    indices.forEach(function (index) {
      var a = allocations[index];
      var from = Math.min(a[A_FROM], phaseCount);
      var until = a[A_UNTIL] === null ? phaseCount : Math.min(a[A_UNTIL], phaseCount);
      var empty = until <= from;
      var rect = element('rect', {
        class: 'alloc kind-' + a[A_KIND] + (empty ? ' empty' : ''),
        'data-index': String(index),
        x: LEFT + from * column, y: y(a[A_ADDRESS]),
        width: empty ? 3 : (until - from) * column,
        height: Math.max(1.5, a[A_SIZE] * scale),
        'fill-opacity': empty ? 0.3 : 0.85}, svg);
      titled(rect, describe(index));
      drawn++;
    });
    element('rect', {x: LEFT, y: TOP, width: width, height: axis.bottom - TOP, fill: 'none', stroke: '#667'}, svg);

    var tile = tiles[current];
    var producer = tile.producer_peak === null ? '' :
      '; highest byte the producer uses above its memory base (peak_sram) ' + hex(tile.producer_peak);
    document.getElementById('tile-summary').textContent = 'tile ' + current + ' at card row ' +
      Math.floor(tile.physical / columns) + ', column ' + (tile.physical % columns) + ': ' + indices.length +
      ' allocations, peak live ' + size(tile.peak) + ' (' + (100 * fractionOfSram(tile.peak)).toFixed(1) +
      ' % of tile SRAM)' + producer;
    status.dataset.tile = String(current);
    status.dataset.marks = String(labels.length);
    status.dataset.rects = String(drawn);
  }

  svg.addEventListener('mouseover', function (event) {
    var index = event.target.getAttribute && event.target.getAttribute('data-index');
    if (index !== null && index !== undefined) info.textContent = describe(Number(index));
  });

  function select(tile) {
    if (data.tile_count === 0) return;
    tile = Math.max(0, Math.min(data.tile_count - 1, Math.floor(Number(tile)) || 0));
    current = tile;
    input.value = String(tile);
    try { history.replaceState(null, '', '#tile=' + tile); } catch (ignored) { /* some viewers forbid it */ }
    render();
    drawCard();
  }
  input.addEventListener('change', function () { select(input.value); });
  document.getElementById('tile-previous').addEventListener('click', function () { select(current - 1); });
  document.getElementById('tile-next').addEventListener('click', function () { select(current + 1); });
  document.getElementById('tile-fullest').addEventListener('click', function () { select(fullest); });
  rangeSelect.addEventListener('change', render);
  zoomSelect.addEventListener('change', render);
  document.addEventListener('keydown', function (event) {
    if (event.target === input) return;
    if (event.key === 'ArrowLeft') select(current - 1);
    if (event.key === 'ArrowRight') select(current + 1);
  });

  var transfers = 0, exchanges = 0;
  phases.forEach(function (phase) { if (phase.kind === 'exchange') { exchanges++; transfers += phase.transfers; } });
  document.getElementById('summary').textContent = data.tile_count + ' tiles, ' + phaseCount + ' phases (' +
    exchanges + ' exchange, ' + (phaseCount - exchanges) + ' compute), ' + allocations.length + ' allocations, ' +
    transfers + ' transfers; peak live bytes ' + size(tiles.length ? tiles[fullest].peak : 0) + ' on tile ' + fullest +
    ', ' + (100 * fractionOfSram(tiles.length ? tiles[fullest].peak : 0)).toFixed(1) + ' % of tile SRAM (' +
    hex(data.sram_bytes) + ' bytes)';
  status.dataset.peak = String(tiles.length ? tiles[fullest].peak : 0);

  // Start on the tile named in the address (#tile=N), else tile 0.
  var match = /tile=(\d+)/.exec(location.hash);
  var range = /range=(folded|used|sram)/.exec(location.hash);
  if (range) rangeSelect.value = range[1];
  drawCard();
  if (data.tile_count > 0) select(match ? Number(match[1]) : 0);
  status.dataset.state = 'ready';
})();
)ovu";

}  // namespace ovu::inspect::detail
