// The few UnityEngine types the Unity example uses, so that the test build
// compiles it against the binding and can drive it. Positions only: no
// rotations, no scale.
using System;
using System.Collections.Generic;

namespace UnityEngine
{
    public class Object
    {
        public static void Destroy(Object o)
        {
            var go = o as GameObject;
            if (go != null) go.transform.SetParent(null, false);
        }
    }

    public class Component : Object
    {
        internal Transform _transform;
        internal GameObject _gameObject;

        public Transform transform { get { return _transform; } }
        public GameObject gameObject { get { return _gameObject; } }
    }

    public class MonoBehaviour : Component
    {
        public MonoBehaviour()
        {
            _gameObject = new GameObject(GetType().Name);
            _transform = _gameObject.transform;
        }
    }

    public class GameObject : Object
    {
        public readonly string name;
        public readonly Transform transform;

        public GameObject(string name)
        {
            this.name = name;
            transform = new Transform(this);
        }
    }

    public class Transform : Component
    {
        public readonly List<Transform> children = new List<Transform>();
        public Transform parent;
        public Vector3 localPosition;

        internal Transform(GameObject owner)
        {
            _gameObject = owner;
            _transform = this;
        }

        public Vector3 position
        {
            get { return parent == null ? localPosition : parent.position + localPosition; }
        }

        public void SetParent(Transform p, bool worldPositionStays)
        {
            if (parent != null) parent.children.Remove(this);
            parent = p;
            if (p != null) p.children.Add(this);
        }
    }

    public struct Vector3
    {
        public float x, y, z;

        public Vector3(float x, float y, float z)
        {
            this.x = x;
            this.y = y;
            this.z = z;
        }

        public static Vector3 operator +(Vector3 a, Vector3 b) { return new Vector3(a.x + b.x, a.y + b.y, a.z + b.z); }
        public static Vector3 operator -(Vector3 a, Vector3 b) { return new Vector3(a.x - b.x, a.y - b.y, a.z - b.z); }
        public static Vector3 operator *(Vector3 a, float s) { return new Vector3(a.x * s, a.y * s, a.z * s); }
    }

    [AttributeUsage(AttributeTargets.Field)]
    public sealed class TooltipAttribute : Attribute
    {
        public TooltipAttribute(string tooltip) {}
    }

    public static class Debug
    {
        public static readonly List<string> Lines = new List<string>();
        public static void Log(object message) { Lines.Add(message.ToString()); }
        public static void LogWarning(object message) { Lines.Add(message.ToString()); }
    }

    public static class Time
    {
        public static float deltaTime = 1f / 60f;
    }
}
