// The geographic map of the sites that carry coordinates. Popups are React
// children: names are user input and never become markup.
import { Link } from 'react-router-dom';
import { CircleMarker, MapContainer, Popup, TileLayer } from 'react-leaflet';
import 'leaflet/dist/leaflet.css';
import { mapView, statusColour } from './graph.js';

export default function GeoMap({ pins, tiles }) {
  const { center, zoom } = mapView(pins);
  return (
    <MapContainer center={center} zoom={zoom} scrollWheelZoom className="geo-map">
      <TileLayer url={tiles.url} attribution={tiles.attribution} />
      {pins.map((g) => {
        const colour = statusColour(g.status);
        const count = Number(g.device_count) || 0;
        return (
          <CircleMarker
            key={g.id}
            center={[g.latitude, g.longitude]}
            radius={10}
            pathOptions={{ color: colour, fillColor: colour, fillOpacity: 0.7, weight: 2 }}
          >
            <Popup>
              <div className="pin-popup">
                <strong className="pin-name">{g.name}</strong>
                <div>
                  Status: {g.status || 'unknown'} · {count} {count === 1 ? 'device' : 'devices'}
                </div>
                <Link to={`/devices?group=${encodeURIComponent(g.id)}`}>View devices →</Link>
              </div>
            </Popup>
          </CircleMarker>
        );
      })}
    </MapContainer>
  );
}
