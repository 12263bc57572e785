// The tenant's network two ways: a topology graph of the devices and a map
// of the sites that carry coordinates.
import { Suspense, lazy, useEffect, useMemo, useState } from 'react';
import { useNavigate } from 'react-router-dom';
import { Background, Controls, MiniMap, ReactFlow } from '@xyflow/react';
import '@xyflow/react/dist/style.css';
import { devicesApi, groupsApi, sensorsApi } from '../api/endpoints.js';
import { clientMessage } from '../api/client.js';
import { loadAppConfig, mapTiles } from '../api/config.js';
import Loading from '../components/Loading.jsx';
import { dependencyEdges, deviceNodes, mapPins, statusColour, subnetEdges } from '../maps/graph.js';
import '../alerts/alerts.css';
import '../maps/maps.css';

// Leaflet comes only with the Geo tab.
const GeoMap = lazy(() => import('../maps/GeoMap.jsx'));

function Topology({ devices, sensors }) {
  const navigate = useNavigate();
  const nodes = useMemo(() => deviceNodes(devices), [devices]);
  const edges = useMemo(() => [...subnetEdges(devices), ...dependencyEdges(sensors)], [devices, sensors]);
  return (
    <>
      <div className="topology" data-testid="topology">
        <ReactFlow
          nodes={nodes}
          edges={edges}
          fitView
          nodesConnectable={false}
          onNodeClick={(_, node) => navigate(`/devices/${node.id}`)}
          proOptions={{ hideAttribution: true }}
          colorMode="dark"
        >
          <Background variant="dots" gap={20} />
          <Controls showInteractive={false} />
          <MiniMap nodeColor={(n) => statusColour(n.data?.status)} pannable zoomable />
        </ReactFlow>
      </div>
      <p className="legend">
        <span>
          <span className="legend-line" aria-hidden="true" />
          Dashed grey links are inferred from subnet (same /24).
        </span>
        <span>
          <span className="legend-line dependency" aria-hidden="true" />
          Solid amber links are dependency links set through a sensor’s “Depends on”.
        </span>
        <span>Click a node to open its device.</span>
      </p>
    </>
  );
}

function Geo({ tree }) {
  const pins = useMemo(() => mapPins(tree), [tree]);
  const [tiles, setTiles] = useState(null);
  useEffect(() => {
    let live = true;
    loadAppConfig().then((cfg) => live && setTiles(mapTiles(cfg)));
    return () => {
      live = false;
    };
  }, []);
  if (pins.length === 0) {
    return (
      <div className="no-pins">
        <h2>No locations set yet</h2>
        <p className="muted">
          Add a latitude &amp; longitude to a group (Devices → pick a group → Rename/edit) and it will appear here as a pin coloured
          by its rollup status.
        </p>
      </div>
    );
  }
  if (!tiles) return <Loading />;
  return (
    <Suspense fallback={<Loading />}>
      <GeoMap pins={pins} tiles={tiles} />
    </Suspense>
  );
}

export default function MapsPage() {
  const [state, setState] = useState({ loading: true, error: '' });
  const [tab, setTab] = useState('topology');
  useEffect(() => {
    let live = true;
    Promise.all([devicesApi.list(), groupsApi.tree(), sensorsApi.list()]).then(
      ([devices, tree, sensors]) =>
        live &&
        setState({
          loading: false,
          error: '',
          devices: Array.isArray(devices) ? devices : [],
          tree: Array.isArray(tree) ? tree : [],
          sensors: Array.isArray(sensors) ? sensors : [],
        }),
      (err) => live && setState({ loading: false, error: clientMessage(err) }),
    );
    return () => {
      live = false;
    };
  }, []);

  if (state.loading) return <Loading />;
  if (state.error)
    return (
      <p className="notice notice-error" role="alert">
        Error: {state.error}
      </p>
    );
  return (
    <section className="maps-page">
      <h1>Maps</h1>
      <div className="maps-tabs tabs" role="tablist" aria-label="Map view">
        {[
          ['topology', 'Topology'],
          ['geo', 'Geo'],
        ].map(([value, label]) => (
          <button
            key={value}
            type="button"
            role="tab"
            aria-selected={tab === value}
            className={`tab${tab === value ? ' tab-active' : ''}`}
            onClick={() => setTab(value)}
          >
            {label}
          </button>
        ))}
      </div>
      {tab === 'topology' ? <Topology devices={state.devices} sensors={state.sensors} /> : <Geo tree={state.tree} />}
    </section>
  );
}
